/*
 * Tests DialWebSocket's failure paths against a local test server: headers that would break the
 * opening request, and the dial's own time limits for the TLS handshake and for the upgrade reply.
 * Each case dials with the proxy turned off and compares the exact error text, under a 30-second
 * context that a passing case never reaches.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/error.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::net {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::Reply;
using testing::ServerTLS;
using testing::TestServer;

// A server that reads the opening request and never answers it.
TestServer::Handler silent() {
  return [](const std::string&) { return Reply{"", true}; };
}

std::string url(const char* scheme, const TestServer& server) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.Port()) + "/connect";
}

// Long enough never to end a case that works; a case that waits for it has failed.
Context generous() { return Context::WithTimeout(Context::Background(), 30s); }

TEST(WebSocket, HeadersThatWouldBreakTheRequestAreNeverSent) {
  const std::string value = R"(net/http: invalid header field value for "Authorization")";
  struct Case {
    const char* what;
    Header header;
    std::string error;
  } cases[] = {
      {"CR LF", {"Authorization", "Bearer t\r\nX-Injected: 1"}, value},
      {"LF", {"Authorization", "Bearer t\nX-Injected: 1"}, value},
      {"CR", {"Authorization", "Bearer t\r"}, value},
      {"NUL", {"Authorization", std::string("Bearer t\0u", 10)}, value},
      {"name", {"Bad Name", "x"}, R"(net/http: invalid header field name "Bad Name")"},
  };
  TestServer server(silent());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebSocketOptions options;
    options.proxy = ProxyMode::None;
    options.headers = {{"X-First", "fine"}, c.header};
    EXPECT_EQ(ErrorOf([&] { DialWebSocket(generous(), url("ws", server), options); }), c.error);
  }
  // No case may reach the server, because headers are checked before any connection is made.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(WebSocket, TheHandshakeAndTheUpgradesReplyHaveTimeLimitsOfTheirOwn) {
  // A plain server never answers the client's hello; the TLS one never answers the upgrade.
  TestServer plain(silent());
  const auto device = testing::MakeSelfSignedEd25519("device");
  TestServer secure(silent(), ServerTLS{device.certPEM, device.keyPEM});
  struct Case {
    const char* what;
    const TestServer& server;
    std::chrono::milliseconds handshake;
    std::chrono::milliseconds headers;
    std::string error;
  } cases[] = {
      {"handshake", plain, 100ms, 20s, "websocket: TLS handshake timeout"},
      {"reply", secure, 20s, 100ms, "websocket: timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebSocketOptions options;
    options.proxy = ProxyMode::None;
    // The test certificate is self-signed, so chain verification is turned off to let the TLS
    // handshake complete in the reply case.
    options.tls.verifyChain = false;
    options.tlsHandshakeTimeout = c.handshake;
    options.responseHeaderTimeout = c.headers;
    EXPECT_EQ(ErrorOf([&] { DialWebSocket(generous(), url("wss", c.server), options); }), c.error);
  }
}

}  // namespace
}  // namespace molv::net
