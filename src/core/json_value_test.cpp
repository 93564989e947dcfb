/*
 * Tests Raw members, which keep their input text but are re-encoded through the writer, and Value
 * construction, lookup, kind errors, encoding order, equality and moves. Also checks that parsing
 * an encoded Value gives back an equal Value in both layouts.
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

TEST(JsonRaw, KeepsTheTextAndReencodesIt) {
  struct Case {
    const char* json;     // the member's value in the input
    const char* compact;  // the same value encoded
  };
  // Re-encoding drops whitespace but keeps number literals such as 2.50, 1e3 and a 23-digit
  // integer as written. It escapes strings the writer's way and keeps duplicate names.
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
    // Text and Encode differ, so meaning is compared through Parse.
    EXPECT_EQ(Parse(Encode(box.N)), Parse(c.json)) << c.json;
  }
  // A default Raw encodes as null.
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
  // Member order and number spelling (2.0, 1e0) do not affect equality; a missing member does.
  EXPECT_EQ(Parse(R"({"z":null,"s":"x","n":2.0,"b":true,"a":[1e0,"two"]})"), v);
  EXPECT_NE(Parse(R"({"a":[1,"two"],"b":true,"n":2,"s":"x"})"), v);
  EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value("1"), Value(1));

  Value moved = std::move(v);
  EXPECT_TRUE(v.IsNull());  // NOLINT(bugprone-use-after-move): moving leaves null
  // Assigns a child of moved to moved itself; move assignment moves the old content out before
  // taking the child, so the child is still alive when it is read.
  moved = std::move(moved.GetObject().at("a"));
  EXPECT_EQ(moved, Value(Array{1, "two"}));
}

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


}  // namespace
}  // namespace molv::json
