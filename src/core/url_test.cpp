#include "core/url.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace molv::url {
namespace {

TEST(URLTest, ParsesTheParts) {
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

TEST(URLTest, RefusesMalformedText) {
  for (const char* text : {"",
                           "molvex.example",
                           "://x",
                           "1http://x",
                           "https://a b",
                           "https://x:port",
                           "https://[::1",
                           "https://[::1]x",
                           "https://x\n",
                           "https:host"}) {
    EXPECT_THROW(Parse(text), Error) << text;
  }
}

TEST(URLTest, ChecksOrigins) {
  struct Case {
    const char* origin;
    OriginCheck want;
  };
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckOrigin(c.origin), c.want) << c.origin;
  }
}

}  // namespace
}  // namespace molv::url
