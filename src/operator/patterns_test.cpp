/*
 * Checks that each identifier pattern matches only whole text within its bounds, and that a
 * trailing line break is never accepted.
 */
#include "operator/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace molv::op {
namespace {

struct PatternCase {
  const Pattern& pattern;
  std::string text;
  bool match;
};

// The cases sit on the edges: a resource ID of 48 characters passes and 49 fails, digests must be
// exactly 64 lowercase hex digits, and board serials run from 8 to 64 hex digits.
TEST(PatternsTest, MatchWholeTextOnly) {
  const PatternCase cases[] = {
      {resourceIDPattern(), "a", true},
      {resourceIDPattern(), "team-1", true},
      {resourceIDPattern(), "a" + std::string(47, 'b'), true},
      {resourceIDPattern(), "a" + std::string(48, 'b'), false},
      {resourceIDPattern(), "", false},
      {resourceIDPattern(), "1team", false},
      {resourceIDPattern(), "Team", false},
      {resourceIDPattern(), "team\n", false},
      {resourceIDPattern(), "team_x", false},
      {digestPattern(), std::string(64, 'a'), true},
      {digestPattern(), std::string(63, 'a'), false},
      {digestPattern(), std::string(64, 'A'), false},
      {digestPattern(), std::string(64, 'a') + "\n", false},
      {boardSerialPattern(), "0123abcd", true},
      {boardSerialPattern(), "0123abc", false},
      {boardSerialPattern(), std::string(64, 'f'), true},
      {boardSerialPattern(), std::string(65, 'f'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.Match(c.text), c.match) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace molv::op
