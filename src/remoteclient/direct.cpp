/*
 * Opens a direct LAN shell. A relay session bound to a fresh client key authorises the connection
 * and reports readiness. A WebSocket over TLS then goes straight to the device, whose certificate
 * must match the key pinned in the grant. The relay session becomes the control of the returned
 * session, so closing the direct session also closes the relay one.
 */
#include "remoteclient/direct.h"

#include "core/encoding.h"
#include "core/error.h"
#include "devwire/link.h"
#include "remoteclient/internal/link.h"

namespace molv::remoteclient {

namespace {

constexpr auto kDirectLimit = std::chrono::seconds(30);
// A device that accepts the connection and then says nothing is given up on sooner.
constexpr auto kDirectHandshakeLimit = std::chrono::seconds(5);
constexpr auto kDirectReplyLimit = std::chrono::seconds(10);

// The device's pinned key from the grant's transport record.
std::string devicePin(const Grant& grant) {
  const auto& t = grant.LANTransport;
  // Only version 1 records with a port from 1 to 65535 are usable.
  if (!t || t->Version != 1 || t->Port < 1 || t->Port > 65535) {
    throw Error("device did not provide a direct support transport");
  }
  std::string key;
  try {
    key = encoding::Base64DecodeStrict(t->PublicKey);
  } catch (const Error&) {
  }
  // A decoding error leaves key empty, so a malformed key and a wrong length both end in the
  // identity error.
  if (key.size() != 32) throw Error("invalid enrolled device transport identity");
  return key;
}

// The grant's record with "op" "open": what the device reads from the connection's header.
std::string supportHeader(const Grant& grant) {
  // Copying the grant into a protocol::Support keeps only the support record, so the relay token
  // and LAN transport are not sent to the device.
  protocol::Support open = grant;
  open.Op = "open";
  return encoding::Base64Encode(json::Encode(open));
}

}  // namespace

std::unique_ptr<Session> OpenDirect(const Client& client, const Context& ctx,
                                    const std::string& host, Request request) {
  if (request.Kind != "terminal" || host.empty() || !devwire::ValidDeviceHost(host)) {
    throw Error("direct shell requires a bare device IP address or hostname");
  }
  const linkKey key = freshLinkKey();
  // The grant must echo this transport and key, which checkGrant compares, so the service pins
  // this run's key for the device.
  request.Transport = "lan";
  request.ClientPublicKey = encoding::Base64Encode(key.Public);

  // From here on every failure closes, and so revokes, the relay session.
  std::shared_ptr<Session> relay = client.Open(ctx, request);
  const std::string pin = devicePin(relay->grant);
  // One 30-second limit covers both the wait for readiness and the dial.
  const Context limited = Context::WithTimeout(ctx, kDirectLimit);
  waitReady(*relay, limited);

  net::WebSocketOptions options;
  options.tls = linkTLS(key);
  options.tls.peerCheck = [pin](std::span<const std::string> chain) {
    devwire::CheckDevicePeer(chain, pin);
  };
  options.proxy = net::ProxyMode::None;
  options.tlsHandshakeTimeout = kDirectHandshakeLimit;
  options.responseHeaderTimeout = kDirectReplyLimit;
  options.headers.push_back({"Molvex-Support", supportHeader(relay->grant)});
  options.readLimit = kMessageLimit;
  std::string url =
      devwire::DeviceURL(host, relay->grant.LANTransport->Port, "/v1/support/connect");
  // Replaces the first five characters with "wss"; a URL starting "https" becomes "wss".
  url.replace(0, 5, "wss");

  auto direct = std::make_unique<Session>();
  try {
    direct->conn = net::DialWebSocket(limited, url, options);
  } catch (const Error&) {
    throw Error("authenticated direct support connection failed");
  }
  direct->grant = relay->grant;
  direct->deadline = relay->deadline;
  // The relay moves into control, so destroying or closing the direct session closes the relay,
  // which revokes the grant.
  direct->control = std::move(relay);
  return direct;
}

void waitReady(Session& relay, const Context& ctx) {
  for (;;) {
    std::string message;
    try {
      message = relay.conn->Read(ctx);
    } catch (const Error&) {
      throw Error("support control did not become ready");
    }
    if (!relay.conn->LastReadWasText()) throw Error("invalid support control");
    protocol::Frame frame;
    try {
      frame = decodeFrame(message);
    } catch (const Error&) {
      throw Error("invalid support control");
    }
    if (frame.Type != "support" || !frame.Support || frame.Support->ID != relay.grant.ID) {
      throw Error("invalid support control");
    }
    const std::string& op = frame.Support->Op;
    if (op == "waiting") continue;
    if (op == "ready") {
      relay.preReady = true;
      return;
    }
    if (op == "end") throw Error("device refused direct support");
    throw Error("unexpected support control payload");
  }
}

}  // namespace molv::remoteclient
