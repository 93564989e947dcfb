/*
 * Exercises the molv::json library with gtest: encoding of records, maps, strings and numbers;
 * decoding with its lenient, strict, exact-name and first-value options; the Value tree, Raw text,
 * the Reader, and the Valid and Compact helpers. The small records at the top describe their
 * members through JsonFields tables built from Fields and Member. Allowance, Strict and Lazy
 * supply their own JsonEncode or JsonDecode hooks instead. The helpers capture an exception's
 * text, build deeply nested input, and run a body on a 1 MiB thread stack so the nesting bound is
 * checked against a small stack. Most tests are tables of cases run in a loop.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace molv::json {
namespace {

// ---- records used by the tests ----

// Member tables stay one line per member.
// clang-format off

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
};
// Lists the JSON name of each member in output order; the unnamed pointer parameter only picks
// this overload by type. Because count is kOmitEmpty, an Inner with count 0 encodes as just its
// name, as the IndentedLayout list entry for b shows.
inline constexpr auto JsonFields(const Inner*) {
  return Fields(Member("name", &Inner::Name),
                Member("count", &Inner::Count, kOmitEmpty));
}

// An allowance as the program writes it: -1 (unlimited) is null, 1 to 1000 a number, 0 unset.
struct Allowance {
  // 0 is the unset state: JsonIsEmpty reports it as empty, and JsonDecode never produces it
  // because it accepts only null or 1 to 1000.
  int Value = 0;
};
// Writes exactly one value or throws. Any value other than -1 or 1 to 1000, including 0 and 1001,
// is refused with an Error whose text the Refusals test expects to reach the caller unchanged.
void JsonEncode(Writer& w, const Allowance& a) {
  if (a.Value == -1) {
    w.WriteNull();
  } else if (a.Value >= 1 && a.Value <= 1000) {
    w.WriteInteger(a.Value);
  } else {
    throw Error("invalid device allowance");
  }
}
// Tries ConsumeNull first so that null maps back to -1. Otherwise the value must be an integer
// that fits int; a string fails inside ReadInteger with the library's own type message, as
// WrongTypes expects. An integer outside 1 to 1000, such as 0, is refused with the hook's own
// text.
void JsonDecode(Reader& r, Allowance& a) {
  if (r.ConsumeNull()) {
    a.Value = -1;
    return;
  }
  int v = r.ReadInteger<int>();
  if (v < 1 || v > 1000) throw Error("invalid device allowance");
  a.Value = v;
}
// Tells kOmitEmpty when to drop the member. -1 is not empty, so an unlimited allowance is still
// written, as null.
bool JsonIsEmpty(const Allowance& a) { return a.Value == 0; }

// Holds one kOmitEmpty member of each supported kind. The OmitEmpty table sets one member at a
// time to find which values each kind treats as empty.
struct Omittable {
  std::string S;
  bool B = false;
  std::int32_t I = 0;
  std::uint64_t U = 0;
  double D = 0;
  std::vector<int> L;
  std::map<std::string, int> M;
  std::optional<int> O;
  Value V;
  Raw W;
  Allowance A;
};
// Every member is kOmitEmpty, so a default Omittable encodes as {} and each case adds at most one
// member.
inline constexpr auto JsonFields(const Omittable*) {
  return Fields(Member("s", &Omittable::S, kOmitEmpty),
                Member("b", &Omittable::B, kOmitEmpty),
                Member("i", &Omittable::I, kOmitEmpty),
                Member("u", &Omittable::U, kOmitEmpty),
                Member("d", &Omittable::D, kOmitEmpty),
                Member("l", &Omittable::L, kOmitEmpty),
                Member("m", &Omittable::M, kOmitEmpty),
                Member("o", &Omittable::O, kOmitEmpty),
                Member("v", &Omittable::V, kOmitEmpty),
                Member("w", &Omittable::W, kOmitEmpty),
                Member("a", &Omittable::A, kOmitEmpty));
}

// One member of every supported kind, none left out.
struct Kinds {
  std::string S = "s";
  bool B = true;
  std::int64_t I = 7;
  // A narrow unsigned member: it encodes as the number 8, and on decode 256 and -1 are refused
  // with a message naming uint8.
  std::uint8_t Small = 8;
  double D = 1.5;
  Inner R{"r", 1};
  std::optional<Inner> O = Inner{"o", 2};
  std::vector<int> L{1, 2};
  std::map<std::string, int> M{{"k", 1}};
  // A Value built from a C string encodes as the JSON string v.
  Value V = "v";
  // Raw holds JSON text as written, so this member encodes as the literal true, not as a quoted
  // string.
  Raw W{"true"};
  Allowance A{5};
};
// No member here is kOmitEmpty, so every member is always written, and NullForEachKind can send
// null to each kind in turn.
inline constexpr auto JsonFields(const Kinds*) {
  return Fields(Member("s", &Kinds::S),
                Member("b", &Kinds::B),
                Member("i", &Kinds::I),
                Member("small", &Kinds::Small),
                Member("d", &Kinds::D),
                Member("r", &Kinds::R),
                Member("o", &Kinds::O),
                Member("l", &Kinds::L),
                Member("m", &Kinds::M),
                Member("v", &Kinds::V),
                Member("w", &Kinds::W),
                Member("a", &Kinds::A));
}

// A single string member, used to probe name matching and what may follow the top-level value.
struct Token {
  std::string TokenValue;
};
inline constexpr auto JsonFields(const Token*) {
  return Fields(Member("token", &Token::TokenValue));
}

// Two members whose names differ only in letter case.
struct TwoCases {
  int Lower = 0;
  int Upper = 0;
};
// An exact spelling is matched before any case-folded one, so ID goes to Upper and id to Lower,
// while the unmatched spelling Id folds onto Lower.
inline constexpr auto JsonFields(const TwoCases*) {
  return Fields(Member("id", &TwoCases::Lower),
                Member("ID", &TwoCases::Upper));
}

// Mixes a nested record, a list and a map of records, a map of ints, a free-form Value and Raw
// text. It is used by the tests for missing members, duplicates, strict unknown-member paths and
// the nesting bound.
struct Outer {
  int Version = 1;
  Inner Child;
  std::vector<Inner> List;
  std::map<std::string, Inner> Map;
  std::map<std::string, int> Numbers;
  Value Any;
  Raw Text;
};
inline constexpr auto JsonFields(const Outer*) {
  return Fields(Member("version", &Outer::Version),
                Member("child", &Outer::Child),
                Member("list", &Outer::List, kOmitEmpty),
                Member("map", &Outer::Map, kOmitEmpty),
                Member("numbers", &Outer::Numbers, kOmitEmpty),
                Member("any", &Outer::Any, kOmitEmpty),
                Member("text", &Outer::Text, kOmitEmpty));
}

// Wraps one member named n of any type T, so a bare type can be decoded as a record member and
// error messages name member n.
template <typename T>
struct Box {
  T N{};
};
template <typename T>
constexpr auto JsonFields(const Box<T>*) {
  return Fields(Member("n", &Box<T>::N));
}

// An error of the caller's own, to see that hooks' exceptions pass through untouched.
class ManifestError : public Error {
 public:
  using Error::Error;
};
// The hook for Strict always throws ManifestError. The test checks that the exception arrives with
// its own type and text and with no cause attached.
struct Strict {
  int X = 0;
};
void JsonDecode(Reader&, Strict&) { throw ManifestError("graphics memory profile is invalid"); }

// The hook for Lazy reads nothing, which the decoder reports as a hook that did not read exactly
// one value.
struct Lazy {};
void JsonDecode(Reader&, Lazy&) {}

// clang-format on

// ---- helpers ----

// The text of the exception of type E that fn throws.
template <typename E = Error, typename F>
std::string ErrorOf(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  // Reached only when fn returns normally; exceptions of types other than E propagate to the
  // calling test.
  return "<no error>";
}

// Builds levels copies of open, then inside, then levels copies of close. For example, Nested(2,
// "[", "]") gives [[]], and Nested(2, {"a":, }, 1) gives {"a":{"a":1}}.
std::string Nested(int levels, const std::string& open, const std::string& close,
                   const std::string& inside = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inside;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Runs fn on a thread with a 1 MiB stack, the size of a Windows main thread.
void OnSmallStack(const std::function<void()>& fn) {
#if defined(__unix__) || defined(__APPLE__)
  // Carries the function in and any exception out, because the start routine must not let an
  // exception escape the thread. It lives on the caller's stack, which outlives the join.
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } job{&fn, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 1 << 20 is 1048576 bytes, the 1 MiB the stack is meant to have.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer that pthread_create takes;
  // the job is passed through the void pointer instead.
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->fn)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The join must come before job.error is read, since the thread writes it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Rethrows on the calling thread so that gtest and ErrorOf see the exception as if fn had run
  // here.
  if (job.error) std::rethrow_exception(job.error);
#else
  // On other platforms fn runs on the current thread with its stack unchanged.
  fn();
#endif
}

// ---- encoding ----

TEST(JsonEncode, MembersInDeclarationOrder) {
  // Members come out in JsonFields table order, not sorted, with no whitespace. The Raw member
  // appears as its text true, and the Allowance hook writes 5.
  EXPECT_EQ(Encode(Kinds{}),
            R"({"s":"s","b":true,"i":7,"small":8,"d":1.5,"r":{"name":"r","count":1},)"
            R"("o":{"name":"o","count":2},"l":[1,2],"m":{"k":1},"v":"v","w":true,"a":5})");
}

// Each case starts from a default Omittable, sets one member and expects only that member in the
// output. -0.0 is dropped like 0. A default Value and a default Raw count as empty. A list holding
// 0, a map with an empty name, an optional holding 0, Value false, Raw null and an allowance of -1
// are all kept.
TEST(JsonEncode, OmitEmpty) {
  struct Case {
    const char* what;
    std::function<void(Omittable&)> set;
    const char* json;
  };
  const Case cases[] = {
      {"all empty", [](Omittable&) {}, "{}"},
      {"string", [](Omittable& o) { o.S = "x"; }, R"({"s":"x"})"},
      {"bool", [](Omittable& o) { o.B = true; }, R"({"b":true})"},
      {"int", [](Omittable& o) { o.I = -1; }, R"({"i":-1})"},
      {"uint", [](Omittable& o) { o.U = 1; }, R"({"u":1})"},
      {"double", [](Omittable& o) { o.D = 0.5; }, R"({"d":0.5})"},
      {"negative zero double", [](Omittable& o) { o.D = -0.0; }, "{}"},
      {"list", [](Omittable& o) { o.L = {0}; }, R"({"l":[0]})"},
      {"map",
       [](Omittable& o) {
         // A single entry with an empty name and the value 0 is enough to make the map non-empty.
         o.M = {{"", 0}};
       },
       R"({"m":{"":0}})"},
      {"optional zero", [](Omittable& o) { o.O = 0; }, R"({"o":0})"},
      {"value false", [](Omittable& o) { o.V = false; }, R"({"v":false})"},
      {"raw null", [](Omittable& o) { o.W = Raw("null"); }, R"({"w":null})"},
      {"hook", [](Omittable& o) { o.A.Value = -1; }, R"({"a":null})"},
  };
  for (const Case& c : cases) {
    Omittable o;
    c.set(o);
    EXPECT_EQ(Encode(o), c.json) << c.what;
  }
}

// Names sort by byte value: the empty name first, uppercase before lowercase, a before a0, and ~
// before the name whose first byte is above 0x7f. An Object inside a Value sorts its names the
// same way.
TEST(JsonEncode, MapsInByteOrder) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"A", 4}, {"\xc3\xa9", 5},
                               {"z", 6}, {"~", 7}, {"", 8},  {"a0", 9}};
  const char* want = R"({"":8,"A":4,"B":3,"a":2,"a0":9,"b":1,"z":6,"~":7,"é":5})";
  EXPECT_EQ(Encode(m), want);
  Object o;
  for (const auto& [k, v] : m) o[k] = v;
  EXPECT_EQ(Encode(Value(o)), want);
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << c.in;
    // Names are strings too.
    EXPECT_EQ(Encode(std::map<std::string, int>{{c.in, 1}}), std::string("{") + c.out + ":1}");
  }
}

// Whole doubles print without a decimal point and keep the sign of -0. Exponent form, with an
// explicit +, starts at 1e21, and below 0.000001 exponent form is used with no plus sign (1e-7).
// The cases expect shortest digits, for example 4611686018427387904.0 printing as
// 4611686018427388000.
TEST(JsonEncode, Numbers) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1000, "1000"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {4611686018427387904.0, "4611686018427388000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    // A double wrapped in a Value and a bare double must encode identically.
    EXPECT_EQ(Encode(Value(c.in)), c.out) << c.out;
    EXPECT_EQ(Encode(c.in), c.out) << c.out;
  }
}

// The full 64-bit ranges print digit for digit, which a pass through double could not do.
TEST(JsonEncode, IntegersAtTheirBounds) {
  EXPECT_EQ(Encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Encode(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Encode(std::int8_t{-128}), "-128");
}

// NaN and the infinities are refused by name, even inside a list. A Raw must hold exactly one
// valid value, and its syntax message follows the invalid raw value prefix. A hook's own Error
// comes out with its text unchanged.
TEST(JsonEncode, Refusals) {
  struct Case {
    const char* what;
    std::function<void()> encode;
    const char* error;
  };
  const Case cases[] = {
      {"NaN", [] { Encode(std::nan("")); }, "json: unsupported value: NaN"},
      {"+Inf", [] { Encode(Value(HUGE_VAL)); }, "json: unsupported value: +Inf"},
      {"-Inf in a list",
       [] {
         Encode(std::vector<double>{1, -HUGE_VAL});
       },
       "json: unsupported value: -Inf"},
      {"invalid raw", [] { Encode(Raw("{")); },
       "json: invalid raw value: invalid JSON: unexpected end of input"},
      {"raw with two values", [] { Encode(Raw("1 2")); },
       "json: invalid raw value: invalid JSON: invalid character '2' after the value at offset 2"},
      {"hook", [] { Encode(Allowance{1001}); }, "invalid device allowance"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.encode), c.error) << c.what;
}

// The indented layout uses two-space steps and a space after each colon. Empty objects and arrays
// stay {} and [], and a Value object sorts its names, so none follows list. Raw text is re-laid
// out like any other value, and a top-level scalar has no indentation.
TEST(JsonEncode, IndentedLayout) {
  Outer o;
  o.Child.Name = "c";
  o.List = {{"a", 1}, {"b", 0}};
  o.Map = {{"k", {"m", 2}}};
  o.Any = Object{{"empty", Object{}}, {"none", Array{}}, {"list", Array{1, "x", nullptr}}};
  o.Text = Raw(R"({"x":[1,{}], "y":[]})");
  const char* want = R"({
  "version": 1,
  "child": {
    "name": "c"
  },
  "list": [
    {
      "name": "a",
      "count": 1
    },
    {
      "name": "b"
    }
  ],
  "map": {
    "k": {
      "name": "m",
      "count": 2
    }
  },
  "any": {
    "empty": {},
    "list": [
      1,
      "x",
      null
    ],
    "none": []
  },
  "text": {
    "x": [
      1,
      {}
    ],
    "y": []
  }
})";
  EXPECT_EQ(Encode(o, Layout::Indented), want);
  EXPECT_EQ(Encode(Value(Object{}), Layout::Indented), "{}");
  EXPECT_EQ(Encode(std::vector<int>{}, Layout::Indented), "[]");
  EXPECT_EQ(Encode(Value(1), Layout::Indented), "1");
}

// Each sequence breaks the writer's order: no value, two values, a value where a name is due, a
// name inside an array, an open array, or a mismatched end. An Error must come from the bad call
// or at the latest from Take.
TEST(JsonEncode, WriterMisuseIsRefused) {
  struct Case {
    const char* what;
    std::function<void(Writer&)> write;
  };
  const Case cases[] = {
      {"nothing", [](Writer&) {}},
      {"two values", [](Writer& w) { w.WriteNull(), w.WriteNull(); }},
      {"value without name", [](Writer& w) { w.BeginObject(), w.WriteBool(true); }},
      {"name in array", [](Writer& w) { w.BeginArray(), w.WriteName("x"); }},
      {"unclosed", [](Writer& w) { w.BeginArray(); }},
      {"mismatched end", [](Writer& w) { w.BeginArray(), w.EndObject(); }},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(
        {
          Writer w;
          c.write(w);
          w.Take();
        },
        Error)
        << c.what;
  }
}

// ---- decoding ----

TEST(JsonDecode, MissingMembersKeepTheirValues) {
  // Decode writes into the existing object, so members absent from the input, at the top and
  // inside the nested record, keep what the caller set.
  Outer o;
  o.Version = 3;
  o.Child.Count = 9;
  Decode(R"({"child":{"name":"x"}})", o);
  EXPECT_EQ(o.Version, 3);
  EXPECT_EQ(o.Child.Name, "x");
  EXPECT_EQ(o.Child.Count, 9);
}

// By default a name matches regardless of letter case, and when several names match, the later one
// wins. exactNames accepts only the exact spelling, so only token rows set the value there. Names
// that differ in more than case, such as tokens or TÖKEN, stay unmatched in both modes.
TEST(JsonDecode, MemberNames) {
  struct Case {
    const char* json;
    std::string lenient;  // token after a lenient decode
    std::string exact;    // token after an exact-name decode
  };
  const Case cases[] = {
      {R"({"token":"a"})", "a", "a"},
      {R"({"TOKEN":"a"})", "a", ""},
      {R"({"ToKeN":"a"})", "a", ""},
      {R"({"token":"b","TOKEN":"a"})", "a", "b"},
      {R"({"TOKEN":"a","token":"b"})", "b", "b"},
      {R"({"token":"a","token":"b"})", "b", "b"},
      {R"({"tokens":"a"})", "", ""},
      {"{\"TÖKEN\":\"a\"}", "", ""},
      {"{\"to\xe2\x84\xaa"
       "en\":\"a\"}",
       "", ""},  // KELVIN SIGN does not fold to k
  };
  for (const Case& c : cases) {
    Token t;
    Decode(c.json, t);
    EXPECT_EQ(t.TokenValue, c.lenient) << c.json;
    Token e;
    Decode(c.json, e, DecodeOptions{.exactNames = true});
    EXPECT_EQ(e.TokenValue, c.exact) << c.json;
  }
}

// With members id and ID, an exact name goes to its own member, and only a spelling neither
// matches exactly, such as Id, folds onto one; Id lands on Lower. In the last case the exact id
// and ID decide the results, whatever iD matched.
TEST(JsonDecode, ExactMatchComesBeforeFolding) {
  struct Case {
    const char* json;
    int lower;
    int upper;
  };
  const Case cases[] = {
      {R"({"id":1})", 1, 0},
      {R"({"ID":2})", 0, 2},
      {R"({"Id":3})", 3, 0},
      {R"({"iD":4,"ID":5,"id":6})", 6, 5},
  };
  for (const Case& c : cases) {
    TwoCases t;
    Decode(c.json, t);
    EXPECT_EQ(t.Lower, c.lower) << c.json;
    EXPECT_EQ(t.Upper, c.upper) << c.json;
  }
}

// A repeated name replaces the earlier value whole for scalars, maps, lists and Value objects, and
// inside a map the later key wins. A repeated record member decodes into the same record, so child
// keeps name n from the first occurrence and gains count 7 from the second.
TEST(JsonDecode, DuplicatesLastWins) {
  Outer o;
  Decode(R"({"version":2,"version":5,"numbers":{"x":1,"x":2,"y":3},"numbers":{"z":4},)"
         R"("any":{"a":1,"a":{"b":2}},"list":[{"name":"p"}],"list":[{"name":"q"}],)"
         R"("child":{"name":"n"},"child":{"count":7}})",
         o);
  EXPECT_EQ(o.Version, 5);
  EXPECT_EQ(o.Numbers, (std::map<std::string, int>{{"z", 4}}));
  EXPECT_EQ(o.Any, Value(Object{{"a", Object{{"b", 2}}}}));
  ASSERT_EQ(o.List.size(), 1u);
  EXPECT_EQ(o.List[0].Name, "q");
  // A repeated record decodes into the same record.
  EXPECT_EQ(o.Child.Name, "n");
  EXPECT_EQ(o.Child.Count, 7);

  std::map<std::string, int> m;
  Decode(R"({"x":1,"x":2})", m);
  EXPECT_EQ(m, (std::map<std::string, int>{{"x", 2}}));
}

// A null member leaves strings, bools, numbers and records as they were. It clears the optional,
// list and map, sets Value to null and Raw to the text null, and reaches the Allowance hook, which
// turns it into -1.
TEST(JsonDecode, NullForEachKind) {
  Kinds k;
  Decode(R"({"s":null,"b":null,"i":null,"small":null,"d":null,"r":null,"o":null,"l":null,)"
         R"("m":null,"v":null,"w":null,"a":null})",
         k);
  Kinds fresh;
  EXPECT_EQ(k.S, fresh.S);
  EXPECT_EQ(k.B, fresh.B);
  EXPECT_EQ(k.I, fresh.I);
  EXPECT_EQ(k.Small, fresh.Small);
  EXPECT_EQ(k.D, fresh.D);
  EXPECT_EQ(k.R.Name, fresh.R.Name);
  EXPECT_EQ(k.R.Count, fresh.R.Count);
  EXPECT_FALSE(k.O.has_value());
  EXPECT_TRUE(k.L.empty());
  EXPECT_TRUE(k.M.empty());
  EXPECT_TRUE(k.V.IsNull());
  EXPECT_EQ(k.W.Text(), "null");
  EXPECT_EQ(k.A.Value, -1);  // the hook sees the null

  // Elements that are null are fresh values.
  std::vector<Inner> list{{"x", 1}};
  // The list is replaced rather than appended to: two elements result, and the null element is a
  // default Inner, not the old x.
  Decode(R"([null,{"name":"y"}])", list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "");
  EXPECT_EQ(list[1].Name, "y");
  std::vector<std::optional<int>> optionals;
  Decode("[null,1]", optionals);
  EXPECT_EQ(optionals, (std::vector<std::optional<int>>{std::nullopt, 1}));
}

TEST(JsonDecode, EveryKindRoundTrips) {
  Kinds k;
  k.S = "<\xff>";
  k.I = -3;
  k.D = 1e-7;
  k.O.reset();
  k.V = Array{1, Object{{"x", "y"}}};
  k.W = Raw(R"( [ 1.50 , "a" ] )");
  k.A.Value = -1;
  std::string json = Encode(k);
  EXPECT_EQ(json, R"({"s":"\u003c\ufffd\u003e","b":true,"i":-3,"small":8,"d":1e-7,)"
                  R"("r":{"name":"r","count":1},"o":null,"l":[1,2],"m":{"k":1},"v":[1,{"x":"y"}],)"
                  R"("w":[1.50,"a"],"a":null})");
  Kinds back;
  DecodeStrict(json, back);
  EXPECT_EQ(back.S, "<\xef\xbf\xbd>");
  EXPECT_FALSE(back.O.has_value());
  EXPECT_EQ(back.V, k.V);
  EXPECT_EQ(back.W.Text(), R"([1.50,"a"])");
  EXPECT_EQ(back.A.Value, -1);
  EXPECT_EQ(Parse(Encode(back)), Parse(json));
}

template <typename T>
struct IntegerCase {
  const char* literal;
  std::optional<T> want;  // nullopt: refused
};

// Wraps each literal as member n of a Box<T>, so the range and syntax checks run through the
// normal record path; for -0 the input is {"n":-0}. A refused literal must throw Error.
template <typename T>
void CheckIntegers(std::initializer_list<IntegerCase<T>> cases) {
  for (const auto& c : cases) {
    Box<T> box;
    std::string json = std::string(R"({"n":)") + c.literal + "}";
    if (c.want) {
      Decode(json, box);
      EXPECT_EQ(box.N, *c.want) << c.literal;
    } else {
      EXPECT_THROW(Decode(json, box), Error) << c.literal;
    }
  }
}

// Integer members accept only plain integer literals that fit the exact target type. A fraction or
// exponent is refused even when the value is whole (1.0, 1e3). -0 gives 0 for signed types but is
// refused for unsigned ones, and one past either bound fails.
TEST(JsonDecode, IntegerLiteralsAndRanges) {
  CheckIntegers<std::int64_t>({
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"0.5", std::nullopt},
      {"100000000000000000000000000000", std::nullopt},
  });
  CheckIntegers<std::uint64_t>({
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
  });
  CheckIntegers<std::uint8_t>({{"255", 255}, {"256", std::nullopt}});
  CheckIntegers<std::int8_t>({{"-128", -128}, {"127", 127}, {"-129", std::nullopt}});
  CheckIntegers<std::int32_t>({{"2147483647", 2147483647}, {"2147483648", std::nullopt}});
  CheckIntegers<std::uint16_t>({{"65535", 65535}, {"65536", std::nullopt}});
}

// Double members accept any number syntax. Underflow gives zero with its sign kept, and a 30-digit
// integer rounds to 1.2345678901234568e29. Overflow such as 1e400 is an error naming the literal,
// with the member path under Decode and value under Parse.
TEST(JsonDecode, Doubles) {
  struct Case {
    const char* literal;
    double want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-1.5", -1.5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"1e-400", 0},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Case& c : cases) {
    Box<double> box;
    Decode(std::string(R"({"n":)") + c.literal + "}", box);
    EXPECT_EQ(box.N, c.want) << c.literal;
  }
  // EXPECT_EQ treats -0.0 as equal to 0, so signbit is the way to see that the sign survived.
  Box<double> negative;
  Decode(R"({"n":-1e-400})", negative);
  EXPECT_TRUE(std::signbit(negative.N));
  EXPECT_EQ(ErrorOf([] {
              Box<double> b;
              Decode(R"({"n":1e400})", b);
            }),
            R"(json: cannot decode number 1e400 into member "n" of type number)");
  EXPECT_EQ(ErrorOf([] { Parse("[-1e400]"); }),
            "json: cannot decode number -1e400 into value of type number");
}

// Messages name the JSON kind found, the literal for numbers, the member path and the target type.
// Paths join records with dots and list indexes with brackets, and a quote or newline in a map key
// is escaped in the path. The Allowance hook's own error for 0 is not wrapped, and a top-level
// mismatch says value instead of a member.
TEST(JsonDecode, WrongTypes) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"s":1})", R"(json: cannot decode number 1 into member "s" of type string)"},
      {R"({"b":"true"})", R"(json: cannot decode string into member "b" of type boolean)"},
      {R"({"i":"1"})", R"(json: cannot decode string into member "i" of type int64)"},
      {R"({"i":1.0})", R"(json: cannot decode number 1.0 into member "i" of type int64)"},
      {R"({"small":256})", R"(json: cannot decode number 256 into member "small" of type uint8)"},
      {R"({"small":-1})", R"(json: cannot decode number -1 into member "small" of type uint8)"},
      {R"({"d":true})", R"(json: cannot decode boolean into member "d" of type number)"},
      {R"({"r":[]})", R"(json: cannot decode array into member "r" of type object)"},
      {R"({"r":{"count":"x"}})",
       R"(json: cannot decode string into member "r.count" of type int64)"},
      {R"({"o":"x"})", R"(json: cannot decode string into member "o" of type object)"},
      {R"({"l":{}})", R"(json: cannot decode object into member "l" of type array)"},
      {R"({"l":[1,"x"]})", R"(json: cannot decode string into member "l[1]" of type int32)"},
      {R"({"m":[]})", R"(json: cannot decode array into member "m" of type object)"},
      {R"({"m":{"a\"\n":true}})",
       R"(json: cannot decode boolean into member "m.a\"\x0a" of type int32)"},
      {R"({"a":0})", "invalid device allowance"},
      {R"({"a":"x"})", R"(json: cannot decode string into member "a" of type int32)"},
      {"[]", "json: cannot decode array into value of type object"},
      {"1", "json: cannot decode number 1 into value of type object"},
  };
  for (const Case& c : cases) {
    Kinds k;
    EXPECT_EQ(ErrorOf([&] { Decode(c.json, k); }), c.error) << c.json;
  }
  std::vector<Inner> list;
  // For a top-level list the path starts from the element index, and the message says element
  // instead of member.
  EXPECT_EQ(ErrorOf([&] { Decode(R"([{},{"name":2}])", list); }),
            R"(json: cannot decode number 2 into element "[1].name" of type string)");
}

// A hook's exception keeps its own type and text with no Cause attached, while a hook that
// consumes no value gets a library error naming member n.
TEST(JsonDecode, HookErrorsPassThroughUnchanged) {
  Box<Strict> box;
  try {
    Decode(R"({"n":{"x":1}})", box);
    FAIL() << "no error";
  } catch (const ManifestError& e) {
    EXPECT_STREQ(e.what(), "graphics memory profile is invalid");
    EXPECT_FALSE(e.Cause());
  }
  Box<Lazy> lazy;
  EXPECT_EQ(ErrorOf([&] { Decode(R"({"n":1})", lazy); }),
            R"(json: decoding hook of member "n" did not read exactly one value)");
}

// The modes differ in what may follow the first value: plain Decode reports any leftover, even a
// single NUL byte, as a SyntaxError, strict reports it as TrailingDataError, and firstValue
// ignores it. A type error in the first value beats the leftover in strict and firstValue modes,
// but plain mode reports the syntax error.
TEST(JsonDecode, WhatFollowsTheValue) {
  enum Outcome { kOk, kSyntax, kTrailing, kDecode };
  struct Case {
    std::string json;
    Outcome lenient;
    Outcome strict;
    Outcome first;
  };
  const Case cases[] = {
      {R"({"token":"a"})", kOk, kOk, kOk},
      {" \t\r\n{\"token\":\"a\"} \t\r\n", kOk, kOk, kOk},
      {R"({"token":"a"} {"token":"b"})", kSyntax, kTrailing, kOk},
      {R"({"token":"a"}})", kSyntax, kTrailing, kOk},
      {R"({"token":"a"} x)", kSyntax, kTrailing, kOk},
      {std::string("{\"token\":\"a\"}\x00", 14), kSyntax, kTrailing, kOk},
      {R"({"token":"a"} {)", kSyntax, kTrailing, kOk},
      {R"({"token":"a")", kSyntax, kSyntax, kSyntax},
      {R"({"token":1} x)", kSyntax, kDecode, kDecode},
      {R"({"token":1)", kSyntax, kSyntax, kSyntax},
      {"", kSyntax, kSyntax, kSyntax},
      {"   ", kSyntax, kSyntax, kSyntax},
  };
  auto run = [](const std::string& json, DecodeOptions options) {
    Token t;
    try {
      Decode(json, t, options);
    } catch (const SyntaxError&) {
      return kSyntax;
    } catch (const TrailingDataError&) {
      return kTrailing;
    } catch (const Error&) {
      return kDecode;
    }
    EXPECT_EQ(t.TokenValue, "a") << json;
    return kOk;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.json, {}), c.lenient) << c.json;
    EXPECT_EQ(run(c.json, {.strict = true}), c.strict) << c.json;
    EXPECT_EQ(run(c.json, {.firstValue = true}), c.first) << c.json;
  }
  // A top-level number ends where its literal ends.
  int n = 0;
  EXPECT_THROW(DecodeStrict("12ab", n), TrailingDataError);
  // Strict mode ends the number at 12 and then finds ab left over, while DecodeFirst keeps 12 and
  // ignores the rest.
  DecodeFirst("12ab", n);
  EXPECT_EQ(n, 12);
  // Offset 15 is the x: the object {"token":"a"} is 13 bytes, and two spaces follow it.
  EXPECT_EQ(ErrorOf<TrailingDataError>([] {
              Token t;
              DecodeStrict(R"({"token":"a"}  x)", t);
            }),
            "json: trailing data at offset 15");
}

// Strict decoding rejects names that no member matches, in the top record and in records reached
// through members, lists and maps, and reports the dotted path. Map keys and the contents of Value
// and Raw are not checked, and case folding still applies unless exactNames is also set.
TEST(JsonDecode, StrictRefusesUnknownMembersAtEveryRecordLevel) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"version":1})", nullptr},
      {R"({"VERSION":1})", nullptr},
      {R"({"extra":1})", R"(json: unknown member "extra")"},
      {R"({"child":{"name":"a","extra":{}}})", R"(json: unknown member "child.extra")"},
      {R"({"list":[{},{"extra":1}]})", R"(json: unknown member "list[1].extra")"},
      {R"({"map":{"k":{"extra":1}}})", R"(json: unknown member "map.k.extra")"},
      {R"({"map":{"any key":{"name":"a"}}})", nullptr},
      {R"({"numbers":{"any":1,"other":2}})", nullptr},
      {R"({"any":{"free":{"form":[{"x":1}]}}})", nullptr},
      {R"({"text":{"free":{"form":1}}})", nullptr},
  };
  for (const Case& c : cases) {
    Outer lenient;
    EXPECT_NO_THROW(Decode(c.json, lenient)) << c.json;
    Outer strict;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(DecodeStrict(c.json, strict)) << c.json;
    } else {
      EXPECT_EQ(ErrorOf([&] { DecodeStrict(c.json, strict); }), c.error);
    }
  }
  Outer exact;
  EXPECT_EQ(
      ErrorOf([&] { Decode(R"({"VERSION":1})", exact, {.strict = true, .exactNames = true}); }),
      R"(json: unknown member "VERSION")");
}

// Escapes decode to UTF-8, and a valid surrogate pair joins into one character. Each lone
// surrogate escape becomes one replacement, and the escape or character after it is kept. Raw
// invalid bytes inside a string become one replacement per byte, as on encode. Member names and
// Parse decode strings the same way.
TEST(JsonDecode, Strings) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xc3\"", "\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    std::string s;
    Decode(c.json, s);
    EXPECT_EQ(s, c.want) << c.json;
    // Names are decoded the same way.
    std::map<std::string, int> m;
    Decode("{" + c.json + ":1}", m);
    EXPECT_EQ(m.begin()->first, c.want) << c.json;
    EXPECT_EQ(Parse(c.json).GetString(), c.want) << c.json;
  }
}

// Each message names the offending byte and its zero-based offset, printing control and high bytes
// as \xNN. Input that ends early reports end of input, with the offset at the text's length. A
// leading \xef byte and a 0x0c byte are refused, and 01 fails after the value because 0 is already
// complete. Valid and Decode must agree with Parse.
TEST(JsonDecode, SyntaxErrors) {
  struct Case {
    std::string json;
    const char* error;
    std::size_t offset;
  };
  const Case cases[] = {
      {"", "invalid JSON: unexpected end of input", 0},
      {R"({"a":x})", "invalid JSON: invalid character 'x' at offset 5", 5},
      {"[1,]", "invalid JSON: invalid character ']' at offset 3", 3},
      {R"({"a":1,})", "invalid JSON: invalid character '}' at offset 7", 7},
      {R"({"a" 1})", "invalid JSON: invalid character '1' at offset 5", 5},
      {R"({1:1})", "invalid JSON: invalid character '1' at offset 1", 1},
      {"[1 2]", "invalid JSON: invalid character '2' at offset 3", 3},
      {"\"a\x01\"", "invalid JSON: invalid character '\\x01' at offset 2", 2},
      {R"("\x")", "invalid JSON: invalid character 'x' at offset 2", 2},
      {R"("\u12")", "invalid JSON: invalid character '\"' at offset 5", 5},
      {R"("\ud800\u12")", "invalid JSON: invalid character '\"' at offset 11", 11},
      {"\"abc", "invalid JSON: unexpected end of input", 4},
      {"01", "invalid JSON: invalid character '1' after the value at offset 1", 1},
      {"1.", "invalid JSON: unexpected end of input", 2},
      {"-", "invalid JSON: unexpected end of input", 1},
      {"1e+", "invalid JSON: unexpected end of input", 3},
      {"+1", "invalid JSON: invalid character '+' at offset 0", 0},
      {".5", "invalid JSON: invalid character '.' at offset 0", 0},
      {"tru", "invalid JSON: unexpected end of input", 3},
      {"nul1", "invalid JSON: invalid character '1' at offset 3", 3},
      {"\xef\xbb\xbf{}", "invalid JSON: invalid character '\\xef' at offset 0", 0},
      {"[\x0c]", "invalid JSON: invalid character '\\x0c' at offset 1", 1},
  };
  for (const Case& c : cases) {
    try {
      Parse(c.json);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const SyntaxError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.json;
      EXPECT_EQ(e.Offset(), c.offset) << c.json;
    }
    EXPECT_FALSE(Valid(c.json)) << c.json;
    Kinds k;
    EXPECT_THROW(Decode(c.json, k), SyntaxError) << c.json;
  }
}

// Kinds would reject s:1 as a type error, but the broken literal later in the same value is
// reported instead. Strict mode likewise reports the missing value before the unknown member
// extra.
TEST(JsonDecode, SyntaxComesBeforeTypes) {
  // The whole first value is checked before anything is decoded.
  Kinds k;
  EXPECT_THROW(Decode(R"({"s":1,"b":tru})", k), SyntaxError);
  EXPECT_THROW(DecodeStrict(R"({"extra":1,"b":})", k), SyntaxError);
}

// kMaxDepth levels of arrays or objects must pass through Parse, Valid, copying, comparing, Encode
// and Raw, and one level more is refused with the same SyntaxError text. All of it runs on a 1 MiB
// stack, so deep input must not exhaust a small stack.
TEST(JsonDecode, NestingBound) {
  const std::string arrays = Nested(kMaxDepth, "[", "]");
  const std::string tooDeepArrays = Nested(kMaxDepth + 1, "[", "]");
  const std::string objects = Nested(kMaxDepth, R"({"a":)", "}", "1");
  const std::string tooDeepObjects = Nested(kMaxDepth + 1, R"({"a":)", "}", "1");
  // Inside a record the record itself is the first level.
  const std::string inRecord = Nested(kMaxDepth - 1, "[", "]");
  const std::string tooDeepInRecord = Nested(kMaxDepth, "[", "]");
  const char* depthError = "json: nesting exceeds 10000 levels";
  OnSmallStack([&] {
    for (const std::string* ok : {&arrays, &objects}) {
      Value v = Parse(*ok);
      EXPECT_TRUE(Valid(*ok));
      Value copy = v;
      EXPECT_EQ(copy, v);
      std::string json = Encode(v);
      EXPECT_EQ(json, *ok);
      Raw raw;
      DecodeStrict(*ok, raw);
      EXPECT_EQ(Encode(raw), *ok);
    }
    for (const std::string* bad : {&tooDeepArrays, &tooDeepObjects}) {
      EXPECT_EQ(ErrorOf<SyntaxError>([&] { Parse(*bad); }), depthError);
      EXPECT_FALSE(Valid(*bad));
    }
    for (const char* member : {"any", "text", "unknown"}) {
      std::string ok = std::string(R"({")") + member + R"(":)" + inRecord + "}";
      std::string bad = std::string(R"({")") + member + R"(":)" + tooDeepInRecord + "}";
      Outer lenient;
      EXPECT_NO_THROW(Decode(ok, lenient)) << member;
      EXPECT_EQ(ErrorOf<SyntaxError>([&] { Decode(bad, lenient); }), depthError) << member;
      Outer strict;
      // Strict mode refuses the unknown member itself, so its accepted case is skipped. The
      // too-deep case must still report depth rather than the unknown name.
      if (std::string(member) != "unknown") {
        EXPECT_NO_THROW(DecodeStrict(ok, strict)) << member;
      }
      EXPECT_EQ(ErrorOf<SyntaxError>([&] { DecodeStrict(bad, strict); }), depthError) << member;
    }
  });
}

TEST(JsonRaw, KeepsTheTextAndReencodesIt) {
  struct Case {
    const char* json;     // the member's value in the input
    const char* compact;  // the same value encoded
  };
  const Case cases[] = {
      {R"({ "a" : [1, 2.50, 1e3, -0] , "b":"<x>" })",
       R"({"a":[1,2.50,1e3,-0],"b":"\u003cx\u003e"})"},
      {R"("\u00e9\/\u2028")", "\"\xc3\xa9/\\u2028\""},
      {"\"\xff\"", "\"\xef\xbf\xbd\""},
      {"12345678901234567890123", "12345678901234567890123"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"null", "null"},
      {"[ ]", "[]"},
  };
  for (const Case& c : cases) {
    Box<Raw> box;
    DecodeStrict(std::string(R"({"n": )") + c.json + " }", box);
    EXPECT_EQ(box.N.Text(), c.json);
    EXPECT_EQ(Encode(box), std::string(R"({"n":)") + c.compact + "}") << c.json;
    EXPECT_EQ(Parse(Encode(box.N)), Parse(c.json)) << c.json;
  }
  // A default Raw encodes as null, though under kOmitEmpty it counts as empty.
  EXPECT_EQ(Encode(Raw()), "null");
}

TEST(JsonValue, ConstructionAndAccess) {
  Value v = Object{{"s", "x"}, {"n", 2}, {"b", true}, {"z", nullptr}, {"a", Array{1, "two"}}};
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Find("s")->GetString(), "x");
  EXPECT_EQ(v.Find("n")->GetNumber(), 2);
  EXPECT_TRUE(v.Find("b")->GetBool());
  EXPECT_TRUE(v.Find("z")->IsNull());
  EXPECT_EQ(v.Find("a")->GetArray().size(), 2u);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(Value(1).Find("s"), nullptr);
  EXPECT_EQ(ErrorOf([&] { v.Find("s")->GetNumber(); }), "json: value is a string, not a number");
  EXPECT_EQ(Encode(v), R"({"a":[1,"two"],"b":true,"n":2,"s":"x","z":null})");
  EXPECT_EQ(Parse(R"({"z":null,"s":"x","n":2.0,"b":true,"a":[1e0,"two"]})"), v);
  EXPECT_NE(Parse(R"({"a":[1,"two"],"b":true,"n":2,"s":"x"})"), v);
  EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value("1"), Value(1));

  Value moved = std::move(v);
  EXPECT_TRUE(v.IsNull());  // NOLINT(bugprone-use-after-move): moving leaves null
  // The value is assigned from an element of its own object, and the test expects the result to
  // equal that element's old value.
  moved = std::move(moved.GetObject().at("a"));
  EXPECT_EQ(moved, Value(Array{1, "two"}));
}

// Each parsed value must survive both layouts, including -0, an underflowing 1e-400, a lone
// surrogate escape, invalid bytes, and two spellings of one name.
TEST(JsonValue, ReencodingGivesTheSameValue) {
  const char* cases[] = {
      "null",
      "[true,false]",
      "-0",
      "1e-400",
      "[0.1, 1e21, 4611686018427387904, 1e-7]",
      R"({"b":{"c":[]},"a":"\u003c\u2028\ud800"})",
      "\"\xff\xfe\"",
      R"({"\u00e9":1,"é":2})",
      "[\"\xe2\x80\xa9\"]",
  };
  for (const char* json : cases) {
    Value v = Parse(json);
    EXPECT_EQ(Parse(Encode(v)), v) << json;
    EXPECT_EQ(Parse(Encode(v, Layout::Indented)), v) << json;
  }
}

// Valid accepts exactly one value with surrounding whitespace, even with an invalid byte inside a
// string. Compact removes whitespace outside strings but keeps escapes and bytes as written,
// unlike Encode, and throws SyntaxError on text that Valid refuses.
TEST(JsonText, ValidAndCompact) {
  struct Case {
    std::string json;
    bool valid;
    const char* compact;
  };
  const Case cases[] = {
      {"{}", true, "{}"},
      {" \n[ 1 ,\t\"a b\" , { \"k\" : null } ]\r\n", true, R"([1,"a b",{"k":null}])"},
      {R"(" <\u00e9> \" ")", true, R"(" <\u00e9> \" ")"},
      {"\"\xff\"", true, "\"\xff\""},
      {"1e5", true, "1e5"},
      {"{} {}", false, nullptr},
      {"[1,]", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Valid(c.json), c.valid) << c.json;
    if (c.valid) {
      EXPECT_EQ(Compact(c.json), c.compact);
    } else {
      EXPECT_THROW(Compact(c.json), SyntaxError) << c.json;
    }
  }
}

// NextMember fills name and returns false at the closing brace. Each value must be consumed, by
// reading it, descending into it or skipping it, before the next NextMember call. Finish follows
// the object.
TEST(JsonReader, PullsValuesApart) {
  // A reader of a flat object that wants every name spelled exactly and at most once.
  Reader r(R"( {"a": 1, "b": [true, "x"], "c": {"d": null}} )", {.exactNames = true});
  r.BeginObject();
  std::string name;
  std::vector<std::string> names;
  while (r.NextMember(name)) {
    names.push_back(name);
    if (name == "a") {
      EXPECT_EQ(r.Peek(), Kind::Number);
      // ReadNumberText returns the literal's text rather than a converted number.
      EXPECT_EQ(r.ReadNumberText(), "1");
    } else if (name == "b") {
      r.BeginArray();
      ASSERT_TRUE(r.NextElement());
      EXPECT_TRUE(r.ReadBool());
      ASSERT_TRUE(r.NextElement());
      EXPECT_EQ(r.ReadString(), "x");
      EXPECT_FALSE(r.NextElement());
    } else {
      EXPECT_EQ(r.Peek(), Kind::Object);
      r.Skip();
    }
  }
  r.Finish();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  Reader unread(R"({"a":1})");
  unread.BeginObject();
  ASSERT_TRUE(unread.NextMember(name));
  // The value of a was never read, so asking for the next member throws.
  EXPECT_THROW(unread.NextMember(name), Error);
}

}  // namespace
}  // namespace molv::json
