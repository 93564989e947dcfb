/*
 * Tests the sign-in helpers that need no network: the S256 challenge for a fixed verifier, the
 * shape and freshness of login secrets, how loginOrigins fills in and checks origins, and the form
 * of the session token prefix.
 */
#include "operator/login.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/encoding.h"
#include "core/error.h"
#include "operator/defaults.h"

namespace molv::op {
namespace {

TEST(CodeChallenge, MatchesTheRFC7636Example) {
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Each secret must be 43 characters that decode to 32 bytes, and eight draws must all differ.
TEST(LoginSecret, IsFreshUnpaddedBase64URLOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto secret = loginSecret();
    ASSERT_EQ(secret.size(), 43u) << secret;
    EXPECT_EQ(encoding::Base64URLDecode(secret).size(), 32u);
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// A case with an empty error expects both outputs. Any other case expects that exact error
// message.
TEST(LoginOrigins, FillsInAndChecks) {
  const std::string api(kDefaultManagementOrigin), web(kDefaultBrowserOrigin);
  struct Case {
    std::string apiIn, webIn, apiOut, webOut, error;
  } cases[] = {
      {"", "", api, web, ""},
      {web, "", api, web, ""},  // the web origin given as --url means the service itself
      {api, "", api, web, ""},
      {"", "https://sso.example", api, "https://sso.example", ""},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"https://api.other.example",
       "",
       "https://api.other.example",
       "https://api.other.example",
       ""},
      {"http://api.other.example", "", "", "", "management requires HTTPS except on loopback"},
      {"https://api.other.example/v1", "", "", "", "invalid management origin"},
      {"", "http://web.example", "", "", "management requires HTTPS except on loopback"},
      {"", "https://web.example/", "", "", "invalid management origin"},
  };
  // SCOPED_TRACE names the failing case by its two inputs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiIn + " | " + c.webIn);
    if (c.error.empty()) {
      auto [apiOut, webOut] = loginOrigins(c.apiIn, c.webIn);
      EXPECT_EQ(apiOut, c.apiOut);
      EXPECT_EQ(webOut, c.webOut);
    } else {
      try {
        loginOrigins(c.apiIn, c.webIn);
        // Reached only when loginOrigins returned instead of throwing.
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// Checks only the prefix's form, never its letters.
TEST(SessionTokenPrefix, IsTwoLowerCaseLettersAndAnUnderscore) {
  ASSERT_EQ(kSessionTokenPrefix.size(), 3u);
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(kSessionTokenPrefix[0])));
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(kSessionTokenPrefix[1])));
  EXPECT_EQ(kSessionTokenPrefix[2], '_');
}

}  // namespace
}  // namespace molv::op
