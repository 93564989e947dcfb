#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/json.h"
#include "devwire/records.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/support.h"
#include "remoteclient/stream.h"

// Support sessions with one device through the management service: the grant request, its
// checks, the relay connection and the stream that runs over it.
namespace molv::remoteclient {

class Session;

// A grant request's body.
struct Request {
  std::string Kind;
  std::string Target;
  std::string Transport;
  std::string ClientPublicKey;
  std::string Service;
  std::optional<protocol::LogQuery> LogQuery;
  std::int64_t LifetimeSeconds = 0;
  std::int64_t MaxBytes = 0;
};

// The service's grant: a support record and the relay's own credential for this one session.
struct Grant : protocol::Support {
  std::string Token;
  std::optional<devwire::Transport> LANTransport;
};

// clang-format off
inline constexpr auto JsonFields(const Request*) {
  return json::Fields(json::Member("kind", &Request::Kind),
                      json::Member("target", &Request::Target, json::kOmitEmpty),
                      json::Member("transport", &Request::Transport, json::kOmitEmpty),
                      json::Member("clientPublicKey", &Request::ClientPublicKey, json::kOmitEmpty),
                      json::Member("service", &Request::Service, json::kOmitEmpty),
                      json::Member("logQuery", &Request::LogQuery, json::kOmitEmpty),
                      json::Member("lifetimeSeconds", &Request::LifetimeSeconds),
                      json::Member("maxBytes", &Request::MaxBytes));
}
inline constexpr auto JsonFields(const Grant*) {
  return std::tuple_cat(JsonFields(static_cast<const protocol::Support*>(nullptr)),
                        json::Fields(json::Member("token", &Grant::Token),
                                     json::Member("lanTransport", &Grant::LANTransport,
                                                  json::kOmitEmpty)));
}
// clang-format on

// The address of one device's support sessions.
struct Client {
  std::string Origin;
  std::string Token;
  // Team ID.
  std::string Org;
  // Project ID.
  std::string Fleet;
  std::string Device;

  // The device's sessions path below the origin, once origin, team, project, device and token
  // hold.
  std::string paths() const;

  // One JSON call to Origin + path with the operator's token; body is compact JSON or none. With
  // wantReply, the reply body's first 8,192 bytes are returned, else nothing is read.
  std::string request(const Context& ctx, std::string_view method, const std::string& path,
                      const std::optional<std::string>& body, bool wantReply) const;

  // Asks for a grant, checks it against the request and connects to the relay.
  std::unique_ptr<Session> Open(const Context& ctx, const Request& request) const;
};

// The WebSocket dial of Open; tests replace it.
using Dialer = std::function<std::unique_ptr<net::WebSocket>(
    const Context& ctx, const std::string& url, const net::WebSocketOptions& options)>;

// The largest message of a support connection, and of a support API reply that is read.
inline constexpr std::size_t kMessageLimit = 8192;

// One open support stream. Owned by the command that opened it, which closes it on every path.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Consulted for every received frame before the support rules; true when it handled it.
  std::function<bool(const Context& ctx, const protocol::Frame& frame)> extraFrame;
  // Run by Close instead of the revocation.
  std::function<void()> extraClose;
  Grant grant;
  Client client;
  // The revocation path; empty when this is not a relay session.
  std::string path;
  std::unique_ptr<net::WebSocket> conn;
  // The local end of the session, when set.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // The relay session that controls a direct one.
  std::shared_ptr<Session> control;
  // The device's "ready" came before the stream started.
  bool preReady = false;
  Limits limits;

  // Closes the connection and revokes the session; acts once.
  void Close();

  // Writes one support frame under the write lock, within the send limit.
  void send(const Context& ctx, const protocol::Support& record);

  // Carries input to the device and the device's bytes to output until the session ends. input
  // may be null (nothing is sent). Returns normally when the device ends the session as finished
  // or closed by the operator.
  void Run(const Context& ctx, Input* input, Output& output);

  // Writes one message under the write lock (the lease answer of a USB session).
  void writeLocked(const Context& ctx, std::string_view message);

 private:
  std::mutex mu_;
  std::once_flag closeOnce_;
};

// One support record as the message that carries it.
std::string encodeSupport(const protocol::Support& record);

// Reads one received message as a frame, leniently; throws "invalid support frame".
protocol::Frame decodeFrame(std::string_view message);

// Open with its WebSocket dial replaced.
std::unique_ptr<Session> openWith(const Client& client, const Context& ctx, const Request& request,
                                  const Dialer& dial);

}  // namespace molv::remoteclient
