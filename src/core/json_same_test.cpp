/*
 * Checks sameJSON against a table of text pairs: reordered members and spacing, numbers equal as
 * doubles, an extra null member, array order, string versus number, and truncated and empty input.
 * Each pair is tried in both argument orders, so the answer must not depend on which text comes
 * first.
 */
#include "core/json_same.h"

#include <gtest/gtest.h>

#include <string>

namespace molv::json {
namespace {

TEST(SameJSONTest, StructuralEquality) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({ "b": [1, 2], "a": 1 })", true},
      {R"({"n":1.0})", R"({"n":1})", true},
      {R"({"n":1e2})", R"({"n":100})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":"1"})", R"({"a":1})", false},
      {R"({"a":{"x":true}})", R"({"a":{"x":true}})", true},
      {R"({"a":1})", R"({"a":1)", false},
      {"", "", false},
      {"null", "null", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameJSON(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameJSON(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace molv::json
