/*
 * Tests ProxyFor and RedactProxy. Parameterized cases set the environment from a clean slate and
 * compare the chosen proxy. Other tests check that a URL that does not parse throws, that every
 * error about a bad proxy value shows only the redacted value, and what RedactProxy returns.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>

#include "core/error.h"
#include "testing/testing.h"

namespace molv::net {
namespace {

using testing::ScopedEnv;

// All six spellings, cleared before each case so the surrounding environment cannot decide the
// result.
const char* const kVariables[] = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

struct ProxyCase {
  std::map<std::string, std::string> env;
  std::string url;
  std::optional<std::string> proxy;
};

// Names each case in test listings.
void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.url;
  for (const auto& [name, value] : c.env) *os << " " << name << "=" << value;
}

class ProxyForEnvTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForEnvTest, Decides) {
  const ProxyCase& c = GetParam();
#ifdef _WIN32
  // Windows keeps one variable per name whatever its case.
  for (const auto& [name, value] : c.env) {
    // The name's upper-case form. Cases that set both spellings are skipped, since there one value
    // would overwrite the other.
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper != name && c.env.count(upper) != 0) GTEST_SKIP() << "both spellings of " << upper;
  }
#endif
  // Every variable is cleared before any is set: on Windows a spelling's unset would clear the
  // other.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : kVariables)
    env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  // Set only after every spelling is cleared, in map order, which puts upper-case names before
  // lower-case ones.
  for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
  EXPECT_EQ(ProxyFor(c.url), c.proxy);
}

// Written with its scheme, so ProxyFor returns it unchanged as the expected value.
const std::string kP = "http://proxy.corp:3128";

INSTANTIATE_TEST_SUITE_P(
    Environment, ProxyForEnvTest,
    ::testing::Values(
        // The scheme picks the variable; the upper-case spelling wins over the lower-case one.
        ProxyCase{{{"HTTPS_PROXY", kP}}, "https://api.molv.test/v1", kP},
        ProxyCase{{{"HTTPS_PROXY", kP}}, "http://api.molv.test/v1", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}}, "http://api.molv.test/v1", kP},
        ProxyCase{{{"HTTP_PROXY", kP}}, "https://api.molv.test/v1", std::nullopt},
        ProxyCase{{{"https_proxy", kP}}, "https://api.molv.test/v1", kP},
        ProxyCase{{{"http_proxy", kP}}, "http://api.molv.test/v1", kP},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"https_proxy", "http://lower:1"}}, "https://a.test/", kP},
        ProxyCase{{{"HTTPS_PROXY", ""}, {"https_proxy", kP}}, "https://a.test/", kP},
        ProxyCase{{}, "https://api.molv.test/v1", std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}}, "wss://relay.molv.test/", std::nullopt},
        // A value without a scheme is an http proxy; other schemes stay as they are.
        ProxyCase{{{"HTTPS_PROXY", "proxy.corp:3128"}}, "https://a.test/", kP},
        ProxyCase{{{"HTTPS_PROXY", "10.0.0.1:8080"}}, "https://a.test/", "http://10.0.0.1:8080"},
        ProxyCase{{{"HTTPS_PROXY", "socks5://p:1080"}}, "https://a.test/", "socks5://p:1080"},
        // Loopback hosts never go through a proxy.
        ProxyCase{{{"HTTPS_PROXY", kP}}, "https://localhost:8443/v1", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}}, "http://LOCALHOST/v1", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}}, "http://127.0.0.1:8080/v1", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}}, "http://127.45.0.9/", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}}, "http://[::1]:8080/v1", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}}, "http://[::ffff:127.0.0.1]/", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}}, "http://128.0.0.1/", kP},
        ProxyCase{{{"HTTP_PROXY", kP}}, "http://localhost.molv.test/", kP},
        // NO_PROXY: everything.
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "*"}}, "https://a.test/", std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"no_proxy", "*"}}, "https://a.test/", std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "x.test"}, {"no_proxy", "*"}},
                  "https://a.test/",
                  kP},
        // Domains: the bare form covers the domain and its subdomains, a leading "." or "*." only
        // the subdomains.
        ProxyCase{
            {{"HTTPS_PROXY", kP}, {"NO_PROXY", "molv.test"}}, "https://molv.test/", std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "molv.test"}},
                  "https://api.molv.test/",
                  std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "molv.test"}}, "https://notmolv.test/", kP},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", ".molv.test"}},
                  "https://api.molv.test/",
                  std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", ".molv.test"}}, "https://molv.test/", kP},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "*.molv.test"}},
                  "https://a.b.molv.test/",
                  std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "*.molv.test"}}, "https://molv.test/", kP},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", " other.test , MOLV.test "}},
                  "https://API.molv.test/",
                  std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", ",,"}}, "https://molv.test/", kP},
        // Ports: an entry with a port matches only that port, default ports included.
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "molv.test:443"}},
                  "https://molv.test/",
                  std::nullopt},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "molv.test:8443"}}, "https://molv.test/", kP},
        ProxyCase{{{"HTTPS_PROXY", kP}, {"NO_PROXY", "molv.test:8443"}},
                  "https://molv.test:8443/",
                  std::nullopt},
        // IP literals and ranges.
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "192.168.1.7"}},
                  "http://192.168.1.7:9000/",
                  std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "192.168.1.7"}}, "http://192.168.1.8/", kP},
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "192.168.1.7:80"}},
                  "http://192.168.1.7/",
                  std::nullopt},
        ProxyCase{
            {{"HTTP_PROXY", kP}, {"NO_PROXY", "192.168.1.7:80"}}, "http://192.168.1.7:81/", kP},
        ProxyCase{
            {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.200.3.4/", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/", kP},
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.test/", kP},
        ProxyCase{
            {{"HTTP_PROXY", kP}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "fd00::/8"}}, "http://[fe80::1]/", kP},
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "2001:db8::1"}},
                  "http://[2001:db8:0::1]/",
                  std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "[2001:db8::1]:8080"}},
                  "http://[2001:db8::1]:8080/",
                  std::nullopt},
        ProxyCase{{{"HTTP_PROXY", kP}, {"NO_PROXY", "[2001:db8::1]:8080"}},
                  "http://[2001:db8::1]/",
                  kP}));

// The URL is parsed before any variable is read, so a set proxy does not change the outcome.
TEST(ProxyForTest, URLThatDoesNotParseIsAnError) {
  ScopedEnv proxy("HTTPS_PROXY", "http://p:1");
  EXPECT_THROW(ProxyFor("https://[::1/x"), Error);
  EXPECT_THROW(ProxyFor("no scheme"), Error);
}

TEST(ProxyForTest, InvalidProxyValuesNeverShowThePassword) {
  struct Invalid {
    std::string value;
    std::string error;
  };
  const Invalid cases[] = {
      {"http://usr:pw-SECRET@[bad:3128",
       R"(invalid proxy address "http://usr:***@[bad:3128": missing ']' in host)"},
      {"http://usr:pw-SECRET@a b:3128",
       R"(invalid proxy address "http://usr:***@a b:3128": invalid character " " in URL)"},
      {"socks9://usr:pw-SECRET@h:3128",
       R"(invalid proxy address "socks9://usr:***@h:3128": unsupported proxy scheme "socks9")"},
      {"http://usr:pw-SECRET@h:99999",
       R"(invalid proxy address "http://usr:***@h:99999": invalid port ":99999" after host)"},
      {"http://usr:pw-SECRET@h:3128\r\nX-Injected: 1",
       R"(invalid proxy address "http://usr:***@h:3128\r\nX-Injected: 1": )"
       "net/url: invalid control character in URL"},
      {"usr:pw-SECRET@%zz:1", R"(invalid proxy address "usr:***@%zz:1": invalid URL escape "%zz")"},
      // Faults inside the password are named without quoting any of it.
      {"http://usr:pw-SECRET\n@h:1",
       R"(invalid proxy address "http://usr:***@h:1": net/url: invalid userinfo)"},
      {"http://usr:pw-SECRET%zz@h:1",
       R"(invalid proxy address "http://usr:***@h:1": net/url: invalid userinfo)"},
      {"http://usr:pw/SECRET@h:1",
       R"(invalid proxy address "http://usr:***@h:1": net/url: invalid userinfo)"},
      {"http://usr:pw#SECRET@[::1",
       R"(invalid proxy address "http://usr:***@[::1": missing ']' in host)"},
      {"http://", R"(invalid proxy address "http://": missing host)"},
  };
  // Cleared so that the proxy applies to api.molv.test and its value is checked.
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv lowerNoProxy("no_proxy", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv proxy("HTTPS_PROXY", c.value);
    // ErrorOf gives the text of the Error that ProxyFor throws.
    EXPECT_EQ(testing::ErrorOf([&] { ProxyFor("https://api.molv.test/v1"); }), c.error);
    // A proxy that does not apply is never read.
    EXPECT_EQ(ProxyFor("https://127.0.0.1/v1"), std::nullopt);
  }
}

// Everything from the first colon after the scheme up to the last '@' is replaced, so "p@w/x"
// disappears whole.
TEST(RedactProxyTest, HidesEverythingBetweenTheNameAndTheLastAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://usr:pw@h:1", "http://usr:***@h:1"},
      {"usr:pw@h:1", "usr:***@h:1"},
      {"http://usr:p@w/x@h:1", "http://usr:***@h:1"},
      {"http://usr@h:1", "http://usr@h:1"},
      {"http://h:1", "http://h:1"},
      {"socks5://:pw@h", "socks5://:***@h"},
  };
  // A value with no colon before its '@', or no '@' at all, comes back unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(RedactProxy(in), out) << in;
}

}  // namespace
}  // namespace molv::net
