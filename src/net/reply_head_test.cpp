/*
 * Feeds header lines one at a time to ReplyHead::addLine and compares the resulting status,
 * reason, header list and done flag with each case's expectations. Each case runs as its own
 * instance of one parameterized test, covering interim replies, folded values, breaks inside text,
 * names addLine passes over, and status lines it cannot read.
 */
#include "net/internal/reply_head.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace molv::net {
namespace {

// Lines go to a fresh head in the given order, which matters: a status line clears the headers
// before it, and a blank line after a status of 200 or more makes addLine ignore every later line.
ReplyHead parse(const std::vector<std::string_view>& lines) {
  ReplyHead head;
  for (auto line : lines) head.addLine(line);
  return head;
}

struct HeadCase {
  const char* name;
  std::vector<std::string_view> lines;
  int status;
  std::string reason;
  std::vector<Header> headers;
  bool done;
};

class ReplyHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ReplyHeadTest, Reads) {
  const auto& c = GetParam();
  const auto head = parse(c.lines);
  EXPECT_EQ(head.status, c.status);
  EXPECT_EQ(head.reason, c.reason);
  // This is an assertion rather than an expectation, so a count mismatch ends the test before the
  // loop indexes past the shorter vector.
  ASSERT_EQ(head.headers.size(), c.headers.size());
  for (std::size_t i = 0; i < c.headers.size(); ++i) {
    EXPECT_EQ(head.headers[i].name, c.headers[i].name) << i;
    EXPECT_EQ(head.headers[i].value, c.headers[i].value) << i;
  }
  EXPECT_EQ(head.done, c.done);
}

using namespace std::string_view_literals;

// Lines holding a NUL are string_view literals because a plain literal would stop at the NUL. In
// the cut-short case, the three characters after the space are "20\r", which are not all digits,
// so status stays 0 and the leftover "\n" trims to an empty reason. The blank line in the
// no-digits case leaves done false because 0 is below 200.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReplyHeadTest,
    ::testing::Values(
        HeadCase{"plain",
                 {"HTTP/1.1 200 OK\r\n", "Content-Type:  text/plain \r\n", "X-Empty:\r\n", "\r\n"},
                 200,
                 "OK",
                 {{"Content-Type", "text/plain"}, {"X-Empty", ""}},
                 true},
        HeadCase{"interim reply first",
                 {"HTTP/1.1 100 Continue\r\n",
                  "X-Early: 1\r\n",
                  "\r\n",
                  "HTTP/1.1 201 Created\r\n",
                  "Location: /v1/x\r\n",
                  "\r\n",
                  "Trailer-Ish: no\r\n"},
                 201,
                 "Created",
                 {{"Location", "/v1/x"}},
                 true},
        HeadCase{"folded value",
                 {"HTTP/1.1 200 OK\r\n", "X-Long: one\r\n", " \t two \r\n", "\tthree\r\n"},
                 200,
                 "OK",
                 {{"X-Long", "one two three"}},
                 false},
        HeadCase{"folded into an empty value",
                 {"HTTP/1.1 200 OK\r\n", "X-Late:\r\n", "  first\r\n"},
                 200,
                 "OK",
                 {{"X-Late", "first"}},
                 false},
        HeadCase{"line breaks and NUL inside become spaces",
                 {"HTTP/1.1 400 Bad\rRequest\r\n", "X-A: a\rb\0c\r\n"sv, "X-B: \r\x00tail\r\n"sv},
                 400,
                 "Bad Request",
                 {{"X-A", "a b c"}, {"X-B", "tail"}},
                 false},
        HeadCase{"names with a break or NUL and lines without a colon are passed over",
                 {"HTTP/1.1 204 No Content\r\n",
                  "X\rY: 1\r\n",
                  "X\0Y: 2\r\n"sv,
                  "no colon\r\n",
                  "Keep: 3\r\n"},
                 204,
                 "No Content",
                 {{"Keep", "3"}},
                 false},
        HeadCase{"status without digits", {"HTTP/1.1 2x0 Odd\r\n", "\r\n"}, 0, "Odd", {}, false},
        HeadCase{"status line cut short", {"HTTP/2 20\r\n"}, 0, "", {}, false}),
    [](const auto& param) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // an underscore; "interim reply first" becomes "interim_reply_first".
      std::string name;
      for (char ch : std::string_view(param.param.name)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace molv::net
