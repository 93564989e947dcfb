/*
 * Opens and runs support sessions through the management service. openWith validates the request
 * and POSTs it to the device's sessions path. It checks that the returned grant echoes the request
 * and expires within its lifetime, then dials the relay WebSocket with the grant's token.
 * Session::Close acts once and either runs a replacement close, closes the control session, or
 * DELETEs the session path to revoke the grant; the destructor calls it. Writes share one mutex.
 */
#include "remoteclient/session.h"

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/error.h"
#include "core/url.h"
#include "net/http.h"
#include "operator/patterns.h"
#include "protocol/patterns.h"

namespace molv::remoteclient {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SystemClock = std::chrono::system_clock;

// Lifetime runs from 5 to 900 seconds; the byte budget runs from 4096 bytes to 32 << 20, that is
// 33,554,432 bytes.
constexpr std::int64_t kMinLifetime = 5;
constexpr std::int64_t kMaxLifetime = 900;
constexpr std::int64_t kMinBudget = 4096;
constexpr std::int64_t kMaxBudget = 32 << 20;
constexpr auto kOpenLimit = seconds(30);
constexpr auto kRevokeLimit = seconds(5);

std::int64_t unixMillis(SystemClock::time_point t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

bool sameQuery(const std::optional<protocol::LogQuery>& a,
               const std::optional<protocol::LogQuery>& b) {
  // Two absent queries match; one present and one absent do not.
  if (!a || !b) return !a && !b;
  return a->Tail == b->Tail && a->Follow == b->Follow && a->Since == b->Since &&
         a->Event == b->Event;
}

void checkRequest(const Request& r) {
  if (r.Kind != "logs" && r.Kind != "ssh" && r.Kind != "terminal") {
    throw Error("invalid support kind");
  }
  if (r.Kind == "terminal") {
    // A host terminal names no service; a container terminal needs a service that matches the name
    // pattern.
    const bool host = r.Target == "host" && r.Service.empty();
    const bool container = r.Target == "container" && protocol::matchName(r.Service);
    if (!host && !container) throw Error("invalid terminal target");
  } else if (!r.Target.empty()) {
    throw Error("invalid support target");
  }
  if (!r.Transport.empty() && r.Transport != "lan") throw Error("invalid support transport");
  // The "lan" transport is only for terminals and needs a client public key that decodes strictly
  // to 32 bytes; without it, any client key is refused.
  if (r.Transport == "lan") {
    bool identity = r.Kind == "terminal";
    if (identity) {
      try {
        identity = encoding::Base64DecodeStrict(r.ClientPublicKey).size() == 32;
      } catch (const Error&) {
        identity = false;
      }
    }
    if (!identity) throw Error("direct terminal requires a client identity");
  } else if (!r.ClientPublicKey.empty()) {
    throw Error("client identity requires direct transport");
  }
  if (r.LifetimeSeconds < kMinLifetime || r.LifetimeSeconds > kMaxLifetime ||
      r.MaxBytes < kMinBudget || r.MaxBytes > kMaxBudget) {
    throw Error("invalid support lifetime or byte budget");
  }
}

void checkGrant(const Grant& g, const Request& r) {
  const std::int64_t now = unixMillis(SystemClock::now());
  // The grant must echo every field of the request and expire in the future, but no more than the
  // lifetime plus one second from now; with 900 seconds, ExpiresAt may be at most 901,000 ms
  // ahead.
  const bool valid = protocol::matchSessionID(g.ID) && !g.Token.empty() && g.Kind == r.Kind &&
                     g.Target == r.Target && g.Transport == r.Transport &&
                     g.ClientPublicKey == r.ClientPublicKey && g.Service == r.Service &&
                     sameQuery(g.LogQuery, r.LogQuery) && g.MaxBytes == r.MaxBytes &&
                     now < g.ExpiresAt && g.ExpiresAt <= now + r.LifetimeSeconds * 1000 + 1000;
  if (!valid) throw Error("invalid support grant");
}

// The relay's URL: the origin's scheme becomes the WebSocket one.
std::string relayURL(const Client& c, const std::string& id) {
  std::string u = c.Origin + "/v1/devices/" + c.Org + "/" + c.Fleet + "/" + c.Device +
                  "/sessions/" + id + "/connect";
  // Only the first occurrence of the scheme is rewritten; an origin with neither scheme is
  // returned unchanged.
  if (auto at = u.find("https://"); at != std::string::npos) {
    u.replace(at, 8, "wss://");
  } else if (at = u.find("http://"); at != std::string::npos) {
    u.replace(at, 7, "ws://");
  }
  return u;
}

}  // namespace

std::string Client::paths() const {
  switch (url::CheckOrigin(Origin)) {
    case url::OriginCheck::Invalid:
      throw Error("invalid support API origin");
    case url::OriginCheck::NeedsHTTPS:
      throw Error("support API requires HTTPS except on loopback");
    case url::OriginCheck::Ok:
      break;
  }
  // Checked before any request, so a missing token or malformed ID never reaches the network.
  if (!op::resourceIDPattern().Match(Org) || !op::resourceIDPattern().Match(Fleet) ||
      !op::digestPattern().Match(Device) || Token.empty()) {
    throw Error("organization, fleet, device and operator token required");
  }
  return "/v1/organizations/" + Org + "/fleets/" + Fleet + "/devices/" + Device + "/sessions";
}

std::string Client::request(const Context& ctx, std::string_view method, const std::string& path,
                            const std::optional<std::string>& body, bool wantReply) const {
  net::Request req(std::string(method), Origin + path, body.value_or(""));
  req.AddHeader("Authorization", "Bearer " + Token);
  req.AddHeader("Content-Type", "application/json");
  net::ClientOptions options;
  options.redirectRefusal = "support redirect refused";
  net::Client http(std::move(options));
  net::Response reply = http.Do(ctx, req);
  // Any status of 300 or above is an error.
  if (reply.Status() >= 300) {
    throw Error(fmt::format("support API rejected request ({})", reply.Status()));
  }
  if (!wantReply) return {};
  return reply.ReadBody(kMessageLimit).bytes;
}

std::unique_ptr<Session> Client::Open(const Context& ctx, const Request& request) const {
  return openWith(*this, ctx, request, net::DialWebSocket);
}

std::unique_ptr<Session> openWith(const Client& client, const Context& ctx, const Request& request,
                                  const Dialer& dial) {
  // The log query, the address and the request are all checked before any network call.
  protocol::Validate(request.LogQuery, request.Kind, request.Service, {}, SystemClock::now());
  const std::string sessions = client.paths();
  checkRequest(request);
  // The local deadline is taken before the POST, so it never ends later than the lifetime counted
  // from the request.
  const auto deadline = SystemClock::now() + seconds(request.LifetimeSeconds);
  const Context open = Context::WithTimeout(ctx, kOpenLimit);

  Grant grant;
  try {
    const std::string reply = client.request(open, "POST", sessions, json::Encode(request), true);
    json::DecodeFirst(reply, grant);
  } catch (const Error&) {
    // Without a log query the original error is rethrown as is; with one, the new error carries
    // the current exception along.
    if (!request.LogQuery) throw;
    throw Error("focused logs require an online device with log query support",
                std::current_exception());
  }
  checkGrant(grant, request);

  auto session = std::make_unique<Session>();
  session->grant = std::move(grant);
  session->client = client;
  // Setting path makes the session revocable, so a failed dial below still revokes the grant
  // through Close.
  session->path = sessions + "/" + session->grant.ID;
  session->deadline = deadline;
  net::WebSocketOptions options;
  options.headers.push_back({"Authorization", "Bearer " + session->grant.Token});
  options.readLimit = kMessageLimit;
  try {
    session->conn = dial(open, relayURL(client, session->grant.ID), options);
  } catch (const Error&) {
    session->Close();
    throw Error("support WebSocket admission failed");
  }
  return session;
}

Session::~Session() { Close(); }

void Session::Close() {
  std::call_once(closeOnce_, [this] {
    if (conn) conn->Close();
    // extraClose and control each replace the revocation; a session with a control relies on that
    // relay's own Close to revoke.
    if (extraClose) return extraClose();
    if (control) return control->Close();
    if (path.empty()) return;
    // Revocation has its own five-second limit from a background context, so it runs even after
    // the caller's context is cancelled.
    try {
      client.request(Context::WithTimeout(Context::Background(), kRevokeLimit),
                     "DELETE",
                     path,
                     std::nullopt,
                     false);
    } catch (const std::exception&) {
      // The grant ends by itself when its lifetime does; a failed revocation is not reported.
    }
  });
}

void Session::writeLocked(const Context& ctx, std::string_view message) {
  std::lock_guard lock(mu_);
  conn->Write(ctx, message);
}

void Session::send(const Context& ctx, const protocol::Support& record) {
  const std::string message = encodeSupport(record);
  std::lock_guard lock(mu_);
  // Unlike writeLocked, the write is bounded by the send limit.
  conn->Write(Context::WithTimeout(ctx, limits.send), message);
}

protocol::Frame decodeFrame(std::string_view message) {
  protocol::Frame frame;
  try {
    json::Decode(message, frame);
  } catch (const Error&) {
    throw Error("invalid support frame");
  }
  return frame;
}

}  // namespace molv::remoteclient
