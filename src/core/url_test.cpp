/*
 * Runs Parse, CheckOrigin, ParseIP and Redact over tables of inputs and expected results. Each
 * loop labels its row with SCOPED_TRACE or a streamed message, so a failure names the input. Error
 * rows compare the whole thrown text, quoting included, so any change to wording or to the order
 * of checks in Parse shows up here.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "testing/testing.h"

namespace molv::url {
namespace {

TEST(URLTest, ParsesTheParts) {
  // The upper-case scheme is lower-cased, the IPv6 host loses its brackets, and "%20" in the path
  // stays escaped.
  auto u = Parse("HTTPS://user@[::1]:8443/v1/a%20b?x=1&y#frag");
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_TRUE(u.HasUser);
  EXPECT_EQ(u.Host, "::1");
  EXPECT_EQ(u.Port, "8443");
  EXPECT_EQ(u.Path, "/v1/a%20b");
  EXPECT_TRUE(u.HasQuery);
  EXPECT_EQ(u.Query, "x=1&y");
  EXPECT_TRUE(u.HasFragment);
  EXPECT_EQ(u.Fragment, "frag");
}

TEST(URLTest, KeepsTheHostAsWrittenAndAcceptsWhatTheRulesAllow) {
  struct Case {
    std::string text;
    std::string host;
    std::string port;
  };
  // Rows cover host case kept as written, an empty port after ':', the highest port, high-byte
  // escapes and raw UTF-8 in a host, a "%25" zone, escaped user information, and an opaque form
  // with no host.
  const Case cases[] = {
      {"https://MolveX.Example", "MolveX.Example", ""},
      {"https://h:", "h", ""},
      {"https://h:65535", "h", "65535"},
      {"https://%C3%A9.example", "%C3%A9.example", ""},
      {"https://caf\xc3\xa9.example", "caf\xc3\xa9.example", ""},
      {"https://[fe80::1%25eth0]:1", "fe80::1%25eth0", "1"},
      {"https://[::ffff:10.0.0.1]", "::ffff:10.0.0.1", ""},
      {"https://u%20v:p%3A@h", "h", ""},
      {"https:opaque", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Parse(c.text);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
  }
}

TEST(URLTest, RefusesMalformedTextWithTheConventionalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each row names the check that fires first: characters, then scheme, then user information,
  // host and port. The NUL row is built with an explicit length so the byte stays in the string.
  const Case cases[] = {
      {"", R"(parse "": missing protocol scheme)"},
      {"molvex.example", R"(parse "molvex.example": missing protocol scheme)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": missing protocol scheme)"},
      {"ht_tp://x", R"(parse "ht_tp://x": missing protocol scheme)"},
      {"https://a b", R"(parse "https://a b": invalid character " " in URL)"},
      {"https://x\n", R"(parse "https://x\n": net/url: invalid control character in URL)"},
      {std::string("https://x\0.example", 18),
       R"(parse "https://x\x00.example": net/url: invalid control character in URL)"},
      {"https://x\x7f", R"(parse "https://x\x7f": net/url: invalid control character in URL)"},
      {"https://x:port", R"(parse "https://x:port": invalid port ":port" after host)"},
      {"https://x:99999", R"(parse "https://x:99999": invalid port ":99999" after host)"},
      {"https://x:065536", R"(parse "https://x:065536": invalid port ":065536" after host)"},
      {"https://x:-1", R"(parse "https://x:-1": invalid port ":-1" after host)"},
      {"https://[::1", R"(parse "https://[::1": missing ']' in host)"},
      {"https://[::1]x", R"(parse "https://[::1]x": invalid port "x" after host)"},
      {"https://[::1]:x", R"(parse "https://[::1]:x": invalid port ":x" after host)"},
      {"https://[::g]", R"(parse "https://[::g]": invalid IPv6 host)"},
      {"https://[1.2.3.4]", R"(parse "https://[1.2.3.4]": invalid IPv6 host)"},
      {"https://[fe80::1%eth0]", R"(parse "https://[fe80::1%eth0]": invalid IPv6 host)"},
      {"https://[]", R"(parse "https://[]": invalid IPv6 host)"},
      {"https://%zz", R"(parse "https://%zz": invalid URL escape "%zz")"},
      {"https://a%2", R"(parse "https://a%2": invalid URL escape "%2")"},
      {"https://a%", R"(parse "https://a%": invalid URL escape "%")"},
      {"https://a%41.example", R"(parse "https://a%41.example": invalid URL escape "%41")"},
      {"https://a<b", R"(parse "https://a<b": invalid character "<" in host name)"},
      {"https://a:b:443", R"(parse "https://a:b:443": invalid character ":" in host name)"},
      {"https://u%zz@h", R"(parse "https://u%zz@h": net/url: invalid userinfo)"},
      {"https://u\"@h", R"(parse "https://u\"@h": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text from ErrorOf is compared with the whole expected message.
    EXPECT_EQ(testing::ErrorOf([&] { Parse(c.text); }), c.error);
  }
}

TEST(URLTest, ChecksOrigins) {
  struct Case {
    const char* origin;
    OriginCheck want;
  };
  // https, or http on a loopback host written exactly, passes. Other schemes and other http hosts
  // need https. Anything with a path, query, fragment, user information, empty host or parse error
  // is invalid.
  const Case cases[] = {
      {"https://molvex.example", OriginCheck::Ok},
      {"https://molvex.example:8443", OriginCheck::Ok},
      {"http://localhost:8080", OriginCheck::Ok},
      {"http://127.0.0.1", OriginCheck::Ok},
      {"http://[::1]:9000", OriginCheck::Ok},
      {"http://molvex.example", OriginCheck::NeedsHTTPS},
      {"http://127.0.0.2", OriginCheck::NeedsHTTPS},
      {"ftp://molvex.example", OriginCheck::NeedsHTTPS},
      {"https://molvex.example/", OriginCheck::Invalid},
      {"https://molvex.example/api", OriginCheck::Invalid},
      {"https://molvex.example?", OriginCheck::Invalid},
      {"https://molvex.example#", OriginCheck::Invalid},
      {"https://molvex.example?a=b", OriginCheck::Invalid},
      {"https://u:p@molvex.example", OriginCheck::Invalid},
      {"https://", OriginCheck::Invalid},
      {"", OriginCheck::Invalid},
      {"https://:443", OriginCheck::Invalid},
      {"https:molvex.example", OriginCheck::Invalid},
      {"https://%zz", OriginCheck::Invalid},
      {"https://a%2", OriginCheck::Invalid},
      {"https://[::1", OriginCheck::Invalid},
      {"http://[::1x]", OriginCheck::Invalid},
      {"https://molvex.example:99999", OriginCheck::Invalid},
      {"https://molvex example", OriginCheck::Invalid},
      {" https://molvex.example", OriginCheck::Invalid},
      {"https://molvex.example\r\n", OriginCheck::Invalid},
      {"HTTPS://MOLVEX.EXAMPLE", OriginCheck::Ok},
      // The loopback exception takes the host exactly as written.
      {"http://LOCALHOST:8080", OriginCheck::NeedsHTTPS},
      {"HTTP://localhost:8080", OriginCheck::Ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckOrigin(c.origin), c.want) << c.origin;
  }
}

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
    auto ip = ParseIP(c.text);
    // A wrong verdict ends the test here, before IsIPv4 is read.
    ASSERT_EQ(ip.has_value(), c.valid);
    if (ip) {
      EXPECT_EQ(IsIPv4(*ip), c.v4);
    }
  }
  // Both spellings give the same 16 bytes.
  EXPECT_EQ(ParseIP("::ffff:127.0.0.1"), ParseIP("127.0.0.1"));
  // Hex letter case and explicit zero groups do not change the bytes.
  EXPECT_EQ(ParseIP("2001:DB8:0:0::1"), ParseIP("2001:db8::1"));
}

TEST(RedactTest, HidesOnlyThePassword) {
  // Covers an '@' and ':' in the query, a user with no password, and the extra ':' in "u:p:q",
  // which stays inside the masked part.
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@h/x?a=b@c", "https://user:***@h/x?a=b@c"},
      {"https://user@h/x", "https://user@h/x"},
      {"https://h/x?u=a:b@c", "https://h/x?u=a:b@c"},
      {"http://u:p:q@[::1]:80/", "http://u:***@[::1]:80/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Redact(in), out);
}

}  // namespace
}  // namespace molv::url
