/*
 * Checks the percent-decoding helpers and the query parser against tables of inputs and expected
 * results. In these tables std::nullopt marks input that must be refused.
 */
#include "core/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"

namespace molv::encoding {
namespace {

// Each input is decoded in both forms. Only the query form turns '+' into a blank. A '%' without
// two hex digits after it makes both forms return nullopt, as "%", "ab%4", "%zz" and "%g0" show.
TEST(Unescape, PathAndQueryForms) {
  struct Case {
    std::string in;
    std::optional<std::string> path, query;
  } cases[] = {
      {"", "", ""},
      {"/callback", "/callback", "/callback"},
      {"a%20b+c", "a b+c", "a b c"},
      {"%2f%2F%41", "//A", "//A"},
      {std::string("%00x", 4), std::string("\0x", 2), std::string("\0x", 2)},
      {"%", std::nullopt, std::nullopt},
      {"ab%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%g0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnescape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.in), c.query) << c.in;
  }
}

// Every byte value from 0 to 255 goes through each escaper and back, so whatever an escaper writes
// must be undone exactly.
TEST(Unescape, UndoesTheEscapers) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(PathUnescape(PathEscape(all)), all);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
}

// Pairs come back in input order with repeats kept. Empty segments between '&' are skipped, a name
// without '=' gets an empty value, and only the first '=' splits. A ';' or a bad escape in either
// part fails the whole query.
TEST(ParseQuery, ValuesByName) {
  using Values = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    std::optional<Values> want;
  } cases[] = {
      {"", Values{}},
      {"code=abc&state=x%2By", Values{{"code", "abc"}, {"state", "x+y"}}},
      {"a=1&&a=2&b", Values{{"a", "1"}, {"a", "2"}, {"b", ""}}},
      {"a+b=c+d", Values{{"a b", "c d"}}},
      {"a==", Values{{"a", "="}}},
      {"=v", Values{{"", "v"}}},
      {"a=1;b=2", std::nullopt},
      {"a=1&;", std::nullopt},
      {"a=%zz", std::nullopt},
      {"%=1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseQuery(c.query);
    // A mismatch in success ends the test. When both sides refused, the next step skips the value
    // comparison.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.query;
    if (!got) continue;
    EXPECT_EQ(Values(got->begin(), got->end()), *c.want) << c.query;
  }
}

}  // namespace
}  // namespace molv::encoding
