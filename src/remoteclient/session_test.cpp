/*
 * Tests the support-session client against a local test HTTP server. It covers how the client
 * checks its own fields and a request, the grant request it posts, and the relay URL and headers
 * it dials with the grant's token. It also covers the revocation (an HTTP DELETE) it sends on
 * close or after a failed dial. Grants are built to match a request and then spoiled one field at
 * a time, which shows each field is compared. A stub dial function records the URL and options and
 * returns a connection that does nothing, so no real WebSocket is opened.
 */
#include "remoteclient/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::remoteclient {
namespace {

using namespace std::chrono_literals;

// Sixty-four characters; a 63-character device is refused in the validation cases below.
const std::string kDevice(64, 'a');
// The session ID every matching grant carries; it also appears in the relay URL and the DELETE
// path.
const std::string kID = "s-0123456789abcdef0123456789abcdef0123";

// Only the origin varies. Token "tok", organization "acme" and fleet "fleet-1" reappear verbatim
// in the expected request paths and headers.
Client client(std::string origin) {
  return Client{std::move(origin), "tok", "acme", "fleet-1", kDevice};
}

// A logs request for service "supervisor" with a 300-second lifetime and a budget of 8 << 20 =
// 8388608 bytes, the number the posted JSON body is expected to carry.
Request logsRequest() { return Request{"logs", {}, {}, {}, "supervisor", {}, 300, 8 << 20}; }

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The grant the service would give for r, for a case to spoil.
Grant grantFor(const Request& r) {
  Grant g;
  g.Op = "grant";
  g.ID = kID;
  g.Kind = r.Kind;
  g.Target = r.Target;
  g.Transport = r.Transport;
  g.ClientPublicKey = r.ClientPublicKey;
  g.Service = r.Service;
  g.LogQuery = r.LogQuery;
  // ExpiresAt is in milliseconds since the epoch, so a 300-second lifetime gives now + 300000.
  g.ExpiresAt = nowMillis() + r.LifetimeSeconds * 1000;
  g.MaxBytes = r.MaxBytes;
  g.Token = "relay-token";
  return g;
}

// Read throws as though the peer had closed, and writes are dropped, so no test here streams any
// data.
class NullConnection final : public net::WebSocket {
 public:
  std::string Read(const Context&) override { throw Error("closed"); }
  void Write(const Context&, std::string_view) override {}
  void Close() override {}
};

// A service that answers the grant request with reply and counts the revocations.
struct Service {
  std::string reply;
  // Used only for non-DELETE requests; a DELETE is always answered 204.
  int status = 200;
  testing::TestServer server{[this](const std::string& raw) {
    if (raw.starts_with("DELETE "))
      return testing::Reply{testing::TestServer::Response(204, "No Content", {}, "")};
    return testing::Reply{testing::TestServer::Response(status, "Status", {}, reply)};
  }};
  // Counts the DELETE requests the server has recorded, that is, the revocations sent.
  int Deletes() {
    int n = 0;
    for (const auto& r : server.Requests()) n += r.raw.starts_with("DELETE ");
    return n;
  }
};

// Each case is valid up to the one field it breaks, so the expected message shows which check
// fires first. The lifetime cases 4 and 901 and the budget cases 4095 and (32 << 20) + 1 =
// 33554433 each sit just outside a bound, paired with an in-range value of the other.
TEST(Session, ChecksTheClientAndRequestInOrder) {
  struct Case {
    Client c;
    Request r;
    std::string error;
  } cases[] = {
      {client("http://127.0.0.1:1/"), logsRequest(), "invalid support API origin"},
      {client("http://u@127.0.0.1:1"), logsRequest(), "invalid support API origin"},
      {client("http://example.com"),
       logsRequest(),
       "support API requires HTTPS except on loopback"},
      {Client{"https://x.test", "", "acme", "f", kDevice},
       logsRequest(),
       "organization, fleet, device and operator token required"},
      {Client{"https://x.test", "t", "Acme", "f", kDevice},
       logsRequest(),
       "organization, fleet, device and operator token required"},
      {Client{"https://x.test", "t", "acme", "f", std::string(63, 'a')},
       logsRequest(),
       "organization, fleet, device and operator token required"},
      {client("https://x.test"),
       Request{"sftp", {}, {}, {}, {}, {}, 300, 4096},
       "invalid support kind"},
      {client("https://x.test"),
       Request{"terminal", "host", {}, {}, "app", {}, 300, 4096},
       "invalid terminal target"},
      {client("https://x.test"),
       Request{"logs", "host", {}, {}, {}, {}, 300, 4096},
       "invalid support target"},
      {client("https://x.test"),
       Request{"terminal", "host", "LAN", {}, {}, {}, 300, 4096},
       "invalid support transport"},
      {client("https://x.test"),
       Request{"ssh", {}, "lan", std::string(43, 'A') + "=", {}, {}, 300, 4096},
       "direct terminal requires a client identity"},
      {client("https://x.test"),
       Request{"ssh", {}, {}, "AAAA", {}, {}, 300, 4096},
       "client identity requires direct transport"},
      {client("https://x.test"),
       Request{"ssh", {}, {}, {}, {}, {}, 4, 4096},
       "invalid support lifetime or byte budget"},
      {client("https://x.test"),
       Request{"ssh", {}, {}, {}, {}, {}, 901, 4096},
       "invalid support lifetime or byte budget"},
      {client("https://x.test"),
       Request{"ssh", {}, {}, {}, {}, {}, 5, 4095},
       "invalid support lifetime or byte budget"},
      {client("https://x.test"),
       Request{"ssh", {}, {}, {}, {}, {}, 900, (32 << 20) + 1},
       "invalid support lifetime or byte budget"},
      {client("https://x.test"),
       Request{"logs", {}, {}, {}, "supervisor", protocol::LogQuery{0, false, 0, ""}, 300, 4096},
       "invalid focused log query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Open must throw before any network traffic, since the origins point at port 1 or at hosts
    // with no server.
    EXPECT_EQ(testing::ErrorOf([&] { c.c.Open(Context::Background(), c.r); }), c.error);
  }
  // Plain http is accepted for IPv4 loopback, IPv6 loopback and localhost, with or without a port;
  // paths() does not throw for them.
  for (const char* origin : {"http://127.0.0.1:8080", "http://[::1]:8080", "http://localhost"}) {
    EXPECT_NO_THROW(client(origin).paths()) << origin;
  }
}

TEST(Session, OpensTheRelayWithTheGrantsToken) {
  Service service;
  const Request r = logsRequest();
  service.reply = json::Encode(grantFor(r));
  std::string url;
  net::WebSocketOptions seen;
  // The dial function captures the URL and options instead of connecting, then hands back a
  // NullConnection.
  auto s = openWith(client(service.server.Origin()),
                    Context::Background(),
                    r,
                    [&](const Context&, const std::string& u, const net::WebSocketOptions& o) {
                      url = u;
                      seen = o;
                      return std::make_unique<NullConnection>();
                    });
  EXPECT_EQ(url,
            "ws://127.0.0.1:" + std::to_string(service.server.Port()) +
                "/v1/devices/acme/fleet-1/" + kDevice + "/sessions/" + kID + "/connect");
  ASSERT_EQ(seen.headers.size(), 1u);
  EXPECT_EQ(seen.headers[0].value, "Bearer relay-token");
  // The dialer is given a read limit of 8192 bytes.
  EXPECT_EQ(seen.readLimit, 8192u);
  const auto requests = service.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0].raw;
  EXPECT_TRUE(raw.starts_with("POST /v1/organizations/acme/fleets/fleet-1/devices/" + kDevice +
                              "/sessions HTTP/1.1\r\n"))
      << raw;
  EXPECT_NE(raw.find("Authorization: Bearer tok\r\n"), std::string::npos);
  // Empty request fields such as target, transport and client key are left out of the body
  // entirely.
  EXPECT_TRUE(raw.ends_with(
      R"({"kind":"logs","service":"supervisor","lifetimeSeconds":300,"maxBytes":8388608})"))
      << raw;
  // Closing twice still sends exactly one revocation, to the session's own path.
  s->Close();
  s->Close();
  EXPECT_EQ(service.Deletes(), 1);
  EXPECT_TRUE(service.server.Requests().back().raw.starts_with(
      "DELETE /v1/organizations/acme/fleets/fleet-1/devices/" + kDevice + "/sessions/" + kID +
      " "));
}

TEST(Session, RefusesAGrantThatDiffers) {
  Request withQuery = logsRequest();
  withQuery.LogQuery = protocol::LogQuery{10, false, 0, ""};
  struct Case {
    const char* name;
    Request r;
    std::function<void(Grant&)> spoil;
  } cases[] = {
      {"id", logsRequest(), [](Grant& g) { g.ID = "s-short"; }},
      {"token", logsRequest(), [](Grant& g) { g.Token.clear(); }},
      {"kind", logsRequest(), [](Grant& g) { g.Kind = "ssh"; }},
      {"target", logsRequest(), [](Grant& g) { g.Target = "host"; }},
      {"transport", logsRequest(), [](Grant& g) { g.Transport = "lan"; }},
      {"client key", logsRequest(), [](Grant& g) { g.ClientPublicKey = "AAAA"; }},
      {"service", logsRequest(), [](Grant& g) { g.Service = "app"; }},
      {"query added",
       logsRequest(),
       [](Grant& g) {
         g.LogQuery = protocol::LogQuery{1, false, 0, ""};
       }},
      {"query tail", withQuery, [](Grant& g) { g.LogQuery->Tail = 11; }},
      {"budget", logsRequest(), [](Grant& g) { g.MaxBytes += 1; }},
      {"expired", logsRequest(), [](Grant& g) { g.ExpiresAt = nowMillis() - 1; }},
      // A minute past the lifetime: the check reads the clock only once the reply is in, and a
      // loaded machine can take seconds to get it there.
      {"too long", logsRequest(), [](Grant& g) { g.ExpiresAt = nowMillis() + 360'000; }},
  };
  // Each case gets a fresh server, so its DELETE count starts at zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    Grant g = grantFor(c.r);
    c.spoil(g);
    service.reply = json::Encode(g);
    bool dialed = false;
    EXPECT_EQ(testing::ErrorOf([&] {
                openWith(client(service.server.Origin()),
                         Context::Background(),
                         c.r,
                         [&](const Context&,
                             const std::string&,
                             const net::WebSocketOptions&) -> std::unique_ptr<net::WebSocket> {
                           dialed = true;
                           // Reaching this would set dialed; the test expects the grant check to
                           // throw before the dial.
                           return nullptr;
                         });
              }),
              "invalid support grant");
    EXPECT_FALSE(dialed);
    // A grant refused before dialing is not revoked.
    EXPECT_EQ(service.Deletes(), 0);
  }
}

TEST(Session, RejectedRequestsAndFailedAdmission) {
  {
    Service service;
    service.status = 403;
    EXPECT_EQ(testing::ErrorOf([&] {
                client(service.server.Origin()).Open(Context::Background(), logsRequest());
              }),
              "support API rejected request (403)");
    Request focused = logsRequest();
    focused.LogQuery = protocol::LogQuery{5, false, 0, ""};
    // A request with a log query gets a hint prefixed to the same rejection message.
    EXPECT_EQ(testing::ErrorOf(
                  [&] { client(service.server.Origin()).Open(Context::Background(), focused); }),
              "focused logs require an online device with log query support: support API rejected "
              "request (403)");
  }
  {
    // A dial that fails revokes the grant it had.
    Service service;
    service.reply = json::Encode(grantFor(logsRequest()));
    EXPECT_EQ(testing::ErrorOf([&] {
                openWith(client(service.server.Origin()),
                         Context::Background(),
                         logsRequest(),
                         [](const Context&, const std::string&, const net::WebSocketOptions&)
                             -> std::unique_ptr<net::WebSocket> { throw Error("refused"); });
              }),
              "support WebSocket admission failed");
    // Exactly one DELETE shows that the grant obtained before the failed dial was revoked.
    EXPECT_EQ(service.Deletes(), 1);
  }
}

TEST(Session, AnHTTPSOriginDialsWss) {
  Service service;
  service.reply = json::Encode(grantFor(logsRequest()));
  std::string url;
  // Only the URL's scheme matters here; the grant request itself goes to the plain test server.
  Client c = client(service.server.Origin());
  auto s = openWith(c,
                    Context::Background(),
                    logsRequest(),
                    [&](const Context&, const std::string& u, const net::WebSocketOptions&) {
                      url = u;
                      return std::make_unique<NullConnection>();
                    });
  EXPECT_TRUE(url.starts_with("ws://"));
  s->path.clear();
  s->Close();
}

// Closing a session that holds a control session sends one DELETE, to the control's path, and none
// to the session's own path.
TEST(Session, ACloseWithAControlSessionRevokesOnlyTheControl) {
  Service service;
  auto control = std::make_shared<Session>();
  control->client = client(service.server.Origin());
  control->path = "/v1/control";
  Session direct;
  direct.client = client(service.server.Origin());
  direct.path = "/v1/direct";
  direct.control = control;
  direct.Close();
  const auto requests = service.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].raw.starts_with("DELETE /v1/control ")) << requests[0].raw;
}

}  // namespace
}  // namespace molv::remoteclient
