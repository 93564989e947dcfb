/*
 * Checks CommandLine against argument lists: only an empty argument, or one holding a space, tab
 * or double quote, is quoted, and backslashes are doubled only where a quote follows them.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molv::platform {
namespace {

TEST(CommandLine, QuotesOnlyWhatTheRuntimeWouldSplit) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"rundll32", "url.dll,FileProtocolHandler", "https://a.example/x?y=1&z=%20"},
       "rundll32 url.dll,FileProtocolHandler https://a.example/x?y=1&z=%20"},
      {{"a", ""}, "a \"\""},
      {{"a b", "c\td"}, "\"a b\" \"c\td\""},
      {{R"(C:\dir\)"}, R"(C:\dir\)"},  // no quotes: backslashes stay as they are
      {{R"(C:\my dir\)"}, R"("C:\my dir\\")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
  };
  // Each failure message carries the expected line, so the failing case shows by itself.
  for (const auto& c : cases) EXPECT_EQ(CommandLine(c.argv), c.line) << c.line;
}

}  // namespace
}  // namespace molv::platform
