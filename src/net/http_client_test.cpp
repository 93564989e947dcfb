/*
 * Runs the client against local test servers: headers that fail the checks, refused redirects,
 * statuses handed back to the caller, and proxies taken from the environment. Error texts are
 * compared in full, which pins both the `Method "URL": cause` format and the exact wording of each
 * cause. The server's Connections and Requests counts prove what reached the wire.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "core/ascii.h"
#include "core/error.h"
#include "net/testing/http.h"
#include "platform/os_error.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::net {
namespace {

using testing::ErrorOf;
using testing::Reply;
using testing::ScopedEnv;
using testing::TestServer;

using namespace httptest;

// Each case adds one bad header after a valid one. The error must name only the header and never
// echo its value, and the server must see no connection at all.
TEST(HTTPClientTest, InvalidHeadersAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string value;
    std::string cause;
  };
  const std::string secret = "s3cret-token";
  // The NUL case is built with an explicit length of 8, since a plain literal would stop at the
  // zero byte. A name with a space or a colon, and the empty name, fail the token check.
  const Case cases[] = {
      {"Authorization",
       "Bearer " + secret + "\r\nX-Injected: 1",
       R"(net/http: invalid header field value for "Authorization")"},
      {"Authorization",
       "Bearer " + secret + "\n",
       R"(net/http: invalid header field value for "Authorization")"},
      {"Authorization",
       std::string("Bearer \0", 8) + secret,
       R"(net/http: invalid header field value for "Authorization")"},
      {"X-Del", "a\x7f", R"(net/http: invalid header field value for "X-Del")"},
      {"X-Ctl", "a\x01", R"(net/http: invalid header field value for "X-Ctl")"},
      {"Bad Name", "v", R"(net/http: invalid header field name "Bad Name")"},
      {"X:Y", "v", R"(net/http: invalid header field name "X:Y")"},
      {"", "v", R"(net/http: invalid header field name "")"},
  };
  TestServer server(okWith(""));
  Client client(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request("POST", server.Origin() + "/v1", "{}");
    request.AddHeader("Content-Type", "application/json");
    request.AddHeader(c.name, c.value);
    std::string error = ErrorOf([&] { client.Do(Context::Background(), request); });
    EXPECT_EQ(error, "Post \"" + server.Origin() + "/v1\": " + c.cause);
    EXPECT_EQ(error.find(secret), std::string::npos);
  }
  // Zero connections across all cases shows that the header check runs before any connect.
  EXPECT_EQ(server.Connections(), 0);
}

// Every redirect status that has a Location fails for every method. The error names the Location
// target rather than the requested URL, and the target server is never contacted.
TEST(HTTPClientTest, RedirectIsRefusedWithTheClientsText) {
  TestServer elsewhere(okWith("never"));
  const std::string location = elsewhere.Origin() + "/moved?x=1";
  for (int status : {301, 302, 303, 307, 308}) {
    for (std::string method : {"GET", "POST", "delete"}) {
      SCOPED_TRACE(std::to_string(status) + " " + method);
      TestServer server(
          replyWith(TestServer::Response(status, "", {{"Location", location}}, "moved")));
      Client client(options("management redirect refused"));
      // Mirrors errorOp: "delete" keeps its case because only the characters after the first are
      // lowered.
      std::string op = method == "GET" ? "Get" : method == "POST" ? "Post" : "delete";
      EXPECT_EQ(
          ErrorOf([&] { client.Do(Context::Background(), Request(method, server.Origin())); }),
          op + " \"" + location + "\": management redirect refused");
    }
  }
  EXPECT_EQ(elsewhere.Connections(), 0);
}

// A redirect status with no Location or an empty one is returned like any other status, and so are
// 300 and 304. An empty reason phrase falls back to StatusText (307 gives "Temporary Redirect"),
// and 299 has no standard phrase, so its reason is empty.
TEST(HTTPClientTest, StatusesWithoutARedirectGoToTheCaller) {
  struct Case {
    std::string reply;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {TestServer::Response(302, "Found", {}, "no location"), 302, "Found"},
      {TestServer::Response(307, "", {{"Location", ""}}, ""), 307, "Temporary Redirect"},
      {TestServer::Response(300, "Multiple Choices", {{"Location", "/x"}}, ""),
       300,
       "Multiple Choices"},
      {"HTTP/1.1 304 Not Modified\r\nLocation: /x\r\n\r\n", 304, "Not Modified"},
      {TestServer::Response(502, "", {}, "<html>bad</html>"), 502, "Bad Gateway"},
      {TestServer::Response(404, "Nope", {}, ""), 404, "Nope"},
      {TestServer::Response(299, "", {}, ""), 299, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server(replyWith(c.reply));
    Client client(options());
    auto response = client.Do(Context::Background(), Request("GET", server.Origin()));
    EXPECT_EQ(response.Status(), c.status);
    EXPECT_EQ(response.Reason(), c.reason);
  }
}


TEST(HTTPClientTest, ProxyComesFromProxyForOnly) {
  TestServer proxy(okWith("via proxy"));
  TestServer direct(okWith("direct"));
  ScopedEnv httpProxy("HTTP_PROXY", proxy.Origin());
  ScopedEnv lowerProxy("http_proxy", proxy.Origin());
  // Both spellings of NO_PROXY are cleared so the environment running the test cannot exempt any
  // host.
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv lowerNoProxy("no_proxy", std::nullopt);
  ClientOptions o = options();
  o.proxy = ProxyMode::FromEnvironment;
  Client client(o);

  // A name that is never looked up: the proxy gets the whole URL.
  Request viaProxy("GET", "http://registry.molv.test/v2/x?y");
  viaProxy.AddHeader("Authorization", "Bearer t");
  EXPECT_EQ(client.Do(Context::Background(), viaProxy).ReadBody(100).bytes, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // The proxy receives the absolute URL in the request line, then Host, then the added header in
  // its order.
  EXPECT_EQ(proxy.Requests()[0].raw,
            "GET http://registry.molv.test/v2/x?y HTTP/1.1\r\nHost: registry.molv.test\r\n"
            "Authorization: Bearer t\r\n\r\n");

  // Loopback hosts never go through it, whatever curl would make of the variables.
  EXPECT_EQ(client.Do(Context::Background(), Request("GET", direct.Origin())).ReadBody(100).bytes,
            "direct");
  Client none(options());
  EXPECT_EQ(none.Do(Context::Background(), Request("GET", direct.Origin())).ReadBody(100).bytes,
            "direct");
  // The count is still one, so neither loopback request went through the proxy.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// A malformed proxy URL fails the request with a parse error that shows the password only as ***.
TEST(HTTPClientTest, AnInvalidProxyIsRefusedBeforeAnythingIsSent) {
  ScopedEnv httpsProxy("HTTPS_PROXY", "http://usr:pw-SECRET@[bad:3128");
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv lowerNoProxy("no_proxy", std::nullopt);
  ClientOptions o = options();
  o.proxy = ProxyMode::FromEnvironment;
  Client client(o);
  EXPECT_EQ(ErrorOf([&] {
              client.Do(Context::Background(), Request("GET", "https://api.molv.test/v1/x"));
            }),
            R"(Get "https://api.molv.test/v1/x": invalid proxy address )"
            R"("http://usr:***@[bad:3128": missing ']' in host)");
}

// For https the proxy receives only a CONNECT to host:443. The Authorization header belongs inside
// the tunnel, so it must not appear in the proxy's text. The 403 makes the request fail under the
// usual prefix.
TEST(HTTPClientTest, TunnelThroughAProxyCarriesNoRequestHeaders) {
  TestServer proxy(replyWith("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  ScopedEnv httpsProxy("HTTPS_PROXY", proxy.Origin());
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv lowerNoProxy("no_proxy", std::nullopt);
  ClientOptions o = options();
  o.proxy = ProxyMode::FromEnvironment;
  Client client(o);
  Request request("GET", "https://api.molv.test/v1/organizations/t");
  request.AddHeader("Authorization", "Bearer s3cret");
  std::string error = ErrorOf([&] { client.Do(Context::Background(), request); });
  // rfind(prefix, 0) == 0 checks that the error starts with the prefix.
  EXPECT_EQ(error.rfind("Get \"https://api.molv.test/v1/organizations/t\": ", 0), 0u) << error;
  ASSERT_EQ(proxy.Requests().size(), 1u);
  std::string connect = proxy.Requests()[0].raw;
  EXPECT_EQ(connect.rfind("CONNECT api.molv.test:443 HTTP/1.1\r\n", 0), 0u) << connect;
  EXPECT_EQ(connect.find("s3cret"), std::string::npos) << connect;
}


}  // namespace
}  // namespace molv::net
