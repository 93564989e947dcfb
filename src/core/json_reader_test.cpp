/*
 * Exercises the JSON layer through its public entry points. Decode, DecodeStrict and DecodeFirst
 * fill the jsontest record types, Parse builds a Value tree, Valid and Compact check and reformat
 * text, and Reader pulls values apart by hand. Most tests walk a table of cases in a loop, and
 * each expectation streams the input so a failure names its case. Error texts are compared in full
 * through ErrorOf, so any change to a message format in the library means updating these strings.
 * The decode variants differ only in their DecodeOptions: strict, exactNames and firstValue.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/json_records.h"

namespace molv::json {
namespace {

using namespace jsontest;

// ---- decoding ----

TEST(JsonDecode, MissingMembersKeepTheirValues) {
  // Members are preset before decoding so the test can show that only members present in the input
  // are overwritten, including inside the nested child record.
  Outer o;
  o.Version = 3;
  o.Child.Count = 9;
  Decode(R"({"child":{"name":"x"}})", o);
  EXPECT_EQ(o.Version, 3);
  EXPECT_EQ(o.Child.Name, "x");
  EXPECT_EQ(o.Child.Count, 9);
}

TEST(JsonDecode, MemberNames) {
  struct Case {
    const char* json;
    std::string lenient;  // token after a lenient decode
    std::string exact;    // token after an exact-name decode
  };
  // Lenient decoding matches names whatever their ASCII case, and the last matching member wins,
  // so {"token":"b","TOKEN":"a"} yields "a". With exactNames only the spelling "token" counts, so
  // "TOKEN" is skipped and "b" remains. A name that differs in length or by a different letter,
  // such as Ö, never matches.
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

TEST(JsonDecode, ExactMatchComesBeforeFolding) {
  struct Case {
    const char* json;
    int lower;
    int upper;
  };
  // An exact spelling goes to its own member, and any other casing lands in Lower. In the last
  // case "iD" folds into Lower as 4, "ID" sets Upper to 5, and "id" then overwrites Lower with 6.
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

TEST(JsonDecode, DuplicatesLastWins) {
  Outer o;
  // Every member appears twice so each kind's duplicate rule is checked in one decode.
  Decode(R"({"version":2,"version":5,"numbers":{"x":1,"x":2,"y":3},"numbers":{"z":4},)"
         R"("any":{"a":1,"a":{"b":2}},"list":[{"name":"p"}],"list":[{"name":"q"}],)"
         R"("child":{"name":"n"},"child":{"count":7}})",
         o);
  EXPECT_EQ(o.Version, 5);
  // A repeated map member replaces the whole map rather than merging it, so "x" and "y" from the
  // first object are gone.
  EXPECT_EQ(o.Numbers, (std::map<std::string, int>{{"z", 4}}));
  // Inside the free-form value a repeated key keeps only its last value, even when the two values
  // have different types.
  EXPECT_EQ(o.Any, Value(Object{{"a", Object{{"b", 2}}}}));
  ASSERT_EQ(o.List.size(), 1u);
  // A repeated list replaces the earlier list instead of appending to it.
  EXPECT_EQ(o.List[0].Name, "q");
  // A repeated record decodes into the same record.
  EXPECT_EQ(o.Child.Name, "n");
  EXPECT_EQ(o.Child.Count, 7);

  std::map<std::string, int> m;
  // Duplicate keys in a top-level map also keep the last value.
  Decode(R"({"x":1,"x":2})", m);
  EXPECT_EQ(m, (std::map<std::string, int>{{"x", 2}}));
}

TEST(JsonDecode, NullForEachKind) {
  Kinds k;
  Decode(R"({"s":null,"b":null,"i":null,"small":null,"d":null,"r":null,"o":null,"l":null,)"
         R"("m":null,"v":null,"w":null,"a":null})",
         k);
  // The decoded object is compared against a freshly built Kinds, so the test shows null leaves
  // the scalars and the record at their defaults. The list and map are cleared, although their
  // defaults are non-empty, as the encoded form in EveryKindRoundTrips shows.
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
  // The raw member keeps the literal text null instead of treating null as absent.
  EXPECT_EQ(k.W.Text(), "null");
  EXPECT_EQ(k.A.Value, -1);  // the hook sees the null

  // Elements that are null are fresh values.
  std::vector<Inner> list{{"x", 1}};
  // The decode replaces the existing one-element list. Element 0 becomes a default Inner with an
  // empty name rather than keeping "x".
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
  // Raw text keeps its number spelling (1.50) but loses the whitespace when it is encoded.
  k.W = Raw(R"( [ 1.50 , "a" ] )");
  // With the hook's value at -1, the hook member encodes as null, and decoding that null gives -1
  // again.
  k.A.Value = -1;
  std::string json = Encode(k);
  EXPECT_EQ(json, R"({"s":"\u003c\ufffd\u003e","b":true,"i":-3,"small":8,"d":1e-7,)"
                  R"("r":{"name":"r","count":1},"o":null,"l":[1,2],"m":{"k":1},"v":[1,{"x":"y"}],)"
                  R"("w":[1.50,"a"],"a":null})");
  Kinds back;
  DecodeStrict(json, back);
  // The replacement character comes back as its three-byte UTF-8 form, not the original 0xff.
  EXPECT_EQ(back.S, "<\xef\xbf\xbd>");
  EXPECT_FALSE(back.O.has_value());
  EXPECT_EQ(back.V, k.V);
  EXPECT_EQ(back.W.Text(), R"([1.50,"a"])");
  EXPECT_EQ(back.A.Value, -1);
  // Parsed trees are compared, so the re-encoded text only needs to be equivalent to the first
  // encoding, not byte-identical.
  EXPECT_EQ(Parse(Encode(back)), Parse(json));
}

template <typename T>
struct IntegerCase {
  const char* literal;
  std::optional<T> want;  // nullopt: refused
};

// Wraps each literal as {"n":literal} in a Box<T>. It checks N on success and expects Error when
// the case carries no value.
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

TEST(JsonDecode, IntegerLiteralsAndRanges) {
  // Only plain integer literals within T's range are accepted. A fraction or exponent is refused
  // even when the value is whole, as with 1.0 or 1e3.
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

TEST(JsonDecode, Doubles) {
  struct Case {
    const char* literal;
    double want;
  };
  // Literals are rounded to the nearest double. A 30-digit integer becomes 1.2345678901234568e29,
  // and 1e-400 underflows to zero instead of failing.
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
  Box<double> negative;
  Decode(R"({"n":-1e-400})", negative);
  // Underflow keeps the sign, so -1e-400 decodes to negative zero.
  EXPECT_TRUE(std::signbit(negative.N));
  // Overflow is an error, and the message includes the literal and the member name. The Parse form
  // below has no member, so it says "value" instead.
  EXPECT_EQ(ErrorOf([] {
              Box<double> b;
              Decode(R"({"n":1e400})", b);
            }),
            R"(json: cannot decode number 1e400 into member "n" of type number)");
  EXPECT_EQ(ErrorOf([] { Parse("[-1e400]"); }),
            "json: cannot decode number -1e400 into value of type number");
}

TEST(JsonDecode, WrongTypes) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Messages give the JSON kind, the number literal when there is one (but never string content),
  // the path and the target type. Paths join record members with dots and list indices with
  // brackets. Map keys are escaped in the path: a quote becomes \" and a newline becomes \x0a.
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
  // When the top-level value is a list, the path starts at the index, and the message says
  // "element" instead of "member".
  EXPECT_EQ(ErrorOf([&] { Decode(R"([{},{"name":2}])", list); }),
            R"(json: cannot decode number 2 into element "[1].name" of type string)");
}

TEST(JsonDecode, HookErrorsPassThroughUnchanged) {
  Box<Strict> box;
  // The hook's ManifestError must reach the caller as its own type and message, with no wrapped
  // cause.
  try {
    Decode(R"({"n":{"x":1}})", box);
    FAIL() << "no error";
  } catch (const ManifestError& e) {
    EXPECT_STREQ(e.what(), "graphics memory profile is invalid");
    EXPECT_FALSE(e.Cause());
  }
  Box<Lazy> lazy;
  // A hook that leaves its value unread, or reads more than that value, is reported by the
  // decoder.
  EXPECT_EQ(ErrorOf([&] { Decode(R"({"n":1})", lazy); }),
            R"(json: decoding hook of member "n" did not read exactly one value)");
}

TEST(JsonDecode, WhatFollowsTheValue) {
  enum Outcome { kOk, kSyntax, kTrailing, kDecode };
  struct Case {
    std::string json;
    Outcome lenient;
    Outcome strict;
    Outcome first;
  };
  // Lenient decoding treats anything after the first value as a syntax error, while strict reports
  // it as TrailingDataError and firstValue ignores it. The case with an embedded NUL gives an
  // explicit length of 14, so the NUL byte is part of the input.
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
  // SyntaxError and TrailingDataError are caught ahead of Error, so a case is classified by the
  // narrower type whenever one applies.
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
  DecodeFirst("12ab", n);
  EXPECT_EQ(n, 12);
  // The offset is that of the first non-whitespace byte after the value. The object covers offsets
  // 0 through 12, two spaces fill 13 and 14, and x sits at 15.
  EXPECT_EQ(ErrorOf<TrailingDataError>([] {
              Token t;
              DecodeStrict(R"({"token":"a"}  x)", t);
            }),
            "json: trailing data at offset 15");
}

TEST(JsonDecode, StrictRefusesUnknownMembersAtEveryRecordLevel) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // Strict mode rejects unknown members at every level of records, including records inside lists
  // and maps, and names the full path. Map keys and the free-form "any" and "text" members accept
  // anything. "VERSION" is accepted because names are still case-folded.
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
  // With exactNames as well as strict, a differently cased name counts as unknown.
  EXPECT_EQ(
      ErrorOf([&] { Decode(R"({"VERSION":1})", exact, {.strict = true, .exactNames = true}); }),
      R"(json: unknown member "VERSION")");
}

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
    // Each case is reused as a map key, which checks that names go through the same string
    // decoding.
    Decode("{" + c.json + ":1}", m);
    EXPECT_EQ(m.begin()->first, c.want) << c.json;
    EXPECT_EQ(Parse(c.json).GetString(), c.want) << c.json;
  }
}

TEST(JsonDecode, SyntaxErrors) {
  struct Case {
    std::string json;
    const char* error;
    std::size_t offset;
  };
  // Offsets point at the offending byte. For an unexpected end of input the offset equals the
  // input length, for example 4 for "\"abc". The message shows non-printable bytes as \xNN, and a
  // byte-order mark or a form feed is rejected like any other stray character.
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
    // Valid and Decode must agree with Parse on every rejected input.
    EXPECT_FALSE(Valid(c.json)) << c.json;
    Kinds k;
    EXPECT_THROW(Decode(c.json, k), SyntaxError) << c.json;
  }
}

TEST(JsonDecode, SyntaxComesBeforeTypes) {
  // The whole first value is checked before anything is decoded.
  Kinds k;
  // The type error on "s" comes earlier in the text, but the syntax error is what gets reported.
  EXPECT_THROW(Decode(R"({"s":1,"b":tru})", k), SyntaxError);
  // The same holds in strict mode: the unknown member "extra" is not reported, because the syntax
  // check fails first.
  EXPECT_THROW(DecodeStrict(R"({"extra":1,"b":})", k), SyntaxError);
}

TEST(JsonDecode, NestingBound) {
  const std::string arrays = Nested(kMaxDepth, "[", "]");
  const std::string tooDeepArrays = Nested(kMaxDepth + 1, "[", "]");
  // The object form needs a leaf value, so the innermost level holds 1.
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
      // Copying, comparing and encoding are also exercised at full depth, not only parsing.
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
    // The "unknown" member goes through the skipping path. In strict mode its accepted case is
    // left out because the name itself is refused, yet the too-deep case still reports depth
    // first.
    for (const char* member : {"any", "text", "unknown"}) {
      std::string ok = std::string(R"({")") + member + R"(":)" + inRecord + "}";
      std::string bad = std::string(R"({")") + member + R"(":)" + tooDeepInRecord + "}";
      Outer lenient;
      EXPECT_NO_THROW(Decode(ok, lenient)) << member;
      EXPECT_EQ(ErrorOf<SyntaxError>([&] { Decode(bad, lenient); }), depthError) << member;
      Outer strict;
      if (std::string(member) != "unknown") {
        EXPECT_NO_THROW(DecodeStrict(ok, strict)) << member;
      }
      EXPECT_EQ(ErrorOf<SyntaxError>([&] { DecodeStrict(bad, strict); }), depthError) << member;
    }
  });
}


TEST(JsonText, ValidAndCompact) {
  struct Case {
    std::string json;
    bool valid;
    const char* compact;
  };
  // Compact removes whitespace outside strings and leaves string contents as they are, including
  // escapes and the invalid byte 0xff, which Valid accepts. Number literals such as 1e5 keep their
  // spelling.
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

TEST(JsonReader, PullsValuesApart) {
  // A reader of a flat object that wants every name spelled exactly and at most once.
  Reader r(R"( {"a": 1, "b": [true, "x"], "c": {"d": null}} )", {.exactNames = true});
  r.BeginObject();
  std::string name;
  std::vector<std::string> names;
  // NextMember writes each name into the same string. Each member's value must be fully consumed,
  // by a read, a nested walk or Skip, before NextMember is called again.
  while (r.NextMember(name)) {
    names.push_back(name);
    if (name == "a") {
      EXPECT_EQ(r.Peek(), Kind::Number);
      EXPECT_EQ(r.ReadNumberText(), "1");
    } else if (name == "b") {
      r.BeginArray();
      ASSERT_TRUE(r.NextElement());
      EXPECT_TRUE(r.ReadBool());
      ASSERT_TRUE(r.NextElement());
      EXPECT_EQ(r.ReadString(), "x");
      // NextElement returns false after the last element.
      EXPECT_FALSE(r.NextElement());
    } else {
      EXPECT_EQ(r.Peek(), Kind::Object);
      r.Skip();
    }
  }
  // Finish is called once the top-level object has been walked to its end.
  r.Finish();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  Reader unread(R"({"a":1})");
  unread.BeginObject();
  ASSERT_TRUE(unread.NextMember(name));
  // Calling NextMember while the value of "a" is still unread throws Error.
  EXPECT_THROW(unread.NextMember(name), Error);
}


}  // namespace
}  // namespace molv::json
