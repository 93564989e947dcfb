#include "operator/internal/replies.h"

#include <gtest/gtest.h>

#include <string>

namespace molv::op {
namespace {

TEST(FindMember, MatchesAsTheLenientDecoderDoes) {
  struct Case {
    const char* reply;
    const char* name;
    const char* want;  // the member's encoding, or nullptr
  } cases[] = {
      {R"({"os":{"a":1}})", "os", R"({"a":1})"},
      {R"({"OS":{"a":1}})", "os", R"({"a":1})"},
      {R"({"Os":null})", "os", "null"},
      {R"({"OS":1,"os":2,"oS":3})", "os", "2"},  // the exact name first
      {R"({"OS":1,"oS":3})", "os", "1"},         // else the first in byte order
      {R"({"osx":1})", "os", nullptr},
      {R"({"ſ":1})", "s", nullptr},  // letter case is ASCII only
      {R"([{"os":1}])", "os", nullptr},
      {R"("os")", "os", nullptr},
      {"null", "os", nullptr},
  };
  for (const auto& c : cases) {
    json::Value v;
    json::Decode(c.reply, v);
    const json::Value* found = findMember(v, c.name);
    if (!c.want) {
      EXPECT_EQ(found, nullptr) << c.reply;
    } else {
      ASSERT_NE(found, nullptr) << c.reply;
      EXPECT_EQ(json::Encode(*found), c.want) << c.reply;
    }
  }
}

}  // namespace
}  // namespace molv::op
