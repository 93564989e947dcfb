/*
 * Table tests for parseIP and redactURL. An address must be the whole string, with no spaces,
 * zone, extra groups, leading zero or out-of-range part. An IPv4-mapped IPv6 address counts as
 * IPv4, while other forms embedding IPv4 digits do not.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace molv::net {
namespace {

TEST(ParseIPTest, AcceptsOnlyWholeAddresses) {
  struct Case {
    std::string text;
    bool valid;
    bool v4;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"::1", true, false},
      {"::", true, false},
      {"2001:db8::8:800:200c:417a", true, false},
      {"1:2:3:4:5:6:7:8", true, false},
      {"::ffff:10.0.0.1", true, true},
      {"64:ff9b::1.2.3.4", true, false},
      {"256.0.0.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.example", false, false},
      {"01.2.3.4", false, false},
      {" 1.2.3.4", false, false},
      {"1.2.3.4 ", false, false},
      {"1::2::3", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"12345::", false, false},
      {":1", false, false},
      {"1:", false, false},
      {"fe80::1%eth0", false, false},
      {"localhost", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = parseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.valid);
    if (ip) {
      EXPECT_EQ(isIPv4(*ip), c.v4);
    }
  }
  // Parsed addresses compare equal across spellings, including mapped IPv4 and upper-case or
  // unshortened IPv6.
  EXPECT_EQ(parseIP("::ffff:127.0.0.1"), parseIP("127.0.0.1"));
  EXPECT_EQ(parseIP("2001:DB8:0:0::1"), parseIP("2001:db8::1"));
}

TEST(RedactURLTest, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@h/x?a=b@c", "https://user:***@h/x?a=b@c"},
      {"https://user@h/x", "https://user@h/x"},
      {"https://h/x?u=a:b@c", "https://h/x?u=a:b@c"},
      {"http://u:p:q@[::1]:80/", "http://u:***@[::1]:80/"},
  };
  // Only the text between the user's first colon and the '@' that ends the authority is replaced.
  // A colon or '@' in the query stays, and "p:q" is hidden as a whole.
  for (const auto& [in, out] : cases) EXPECT_EQ(redactURL(in), out);
}

}  // namespace
}  // namespace molv::net
