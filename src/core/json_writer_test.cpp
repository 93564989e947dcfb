/*
 * Tests encoding through Encode. Struct members appear in declaration order, and omit-empty rules
 * are checked. Map and Object members come in byte order of their names. Also covered are string
 * escaping including invalid UTF-8, number formatting at the plain/exponent boundaries, integer
 * bounds, refused values, the indented layout and writer misuse. Record types such as Kinds,
 * Omittable, Outer and Allowance come from core/testing/json_records.h.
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

// ---- encoding ----

TEST(JsonEncode, MembersInDeclarationOrder) {
  // Declaration order rather than name order: "s" precedes "b" and "a" comes last.
  EXPECT_EQ(Encode(Kinds{}),
            R"({"s":"s","b":true,"i":7,"small":8,"d":1.5,"r":{"name":"r","count":1},)"
            R"("o":{"name":"o","count":2},"l":[1,2],"m":{"k":1},"v":"v","w":true,"a":5})");
}

TEST(JsonEncode, OmitEmpty) {
  struct Case {
    const char* what;
    std::function<void(Omittable&)> set;
    const char* json;
  };
  // Each case sets one field of an otherwise empty Omittable, and only that field appears. A
  // negative zero double is omitted like zero, while an optional holding 0, a Value false and a
  // Raw "null" are still written; the hook writes null for -1.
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

TEST(JsonEncode, MapsInByteOrder) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"A", 4}, {"\xc3\xa9", 5},
                               {"z", 6}, {"~", 7}, {"", 8},  {"a0", 9}};
  // Byte order puts the empty name first, uppercase before lowercase, "a" before "a0", and the
  // two-byte name after "~" since its first byte is above 0x7e.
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

TEST(JsonEncode, Numbers) {
  struct Case {
    double in;
    const char* out;
  };
  // 1e21 is the first exponent form and 9.999999999999999e20 the last plain one; 0.000001 is the
  // smallest plain value and 1e-7 uses an exponent. 2^62 prints its shortest round-trip digits
  // padded with zeros.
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
    // A Value and a plain double encode alike.
    EXPECT_EQ(Encode(Value(c.in)), c.out) << c.out;
    EXPECT_EQ(Encode(c.in), c.out) << c.out;
  }
}

TEST(JsonEncode, IntegersAtTheirBounds) {
  // These bounds would not survive a double, so integers are written exactly.
  EXPECT_EQ(Encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Encode(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Encode(std::int8_t{-128}), "-128");
}

TEST(JsonEncode, Refusals) {
  struct Case {
    const char* what;
    std::function<void()> encode;
    const char* error;
  };
  // A hook's own message comes through unchanged; raw errors carry the reader's message after the
  // prefix.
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

TEST(JsonEncode, IndentedLayout) {
  Outer o;
  o.Child.Name = "c";
  o.List = {{"a", 1}, {"b", 0}};
  o.Map = {{"k", {"m", 2}}};
  o.Any = Object{{"empty", Object{}}, {"none", Array{}}, {"list", Array{1, "x", nullptr}}};
  o.Text = Raw(R"({"x":[1,{}], "y":[]})");
  // Two spaces per level and ": " after names; empty containers stay on one line. Object members
  // come in name order, and the Raw text is laid out like everything else.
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

TEST(JsonEncode, WriterMisuseIsRefused) {
  struct Case {
    const char* what;
    std::function<void(Writer&)> write;
  };
  // Each misuse must throw Error from a write call or from Take; "nothing" and "unclosed" are
  // caught only by Take.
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


}  // namespace
}  // namespace molv::json
