/*
 * Opens a USB recovery shell. The device is found on the link and pinned through its TLS
 * certificate. Its hello proof is checked against the client's organisation, fleet and device. The
 * cloud is then asked for a grant, which the WebSocket dial presents in a header. The HTTP client,
 * the pin and the opening's state are shared by the hello, the grant requests and the dial, and
 * the session keeps the client and the opening. Each failure closes the client's idle connections
 * before it throws, and later usb-lease frames are answered with fresh grants.
 */
#include "remoteclient/usb.h"

#include "core/encoding.h"
#include "core/error.h"
#include "net/http.h"
#include "remoteclient/internal/link.h"
#include "remoteclient/internal/usb.h"
#include "usbrecovery/identity.h"

namespace molv::remoteclient {

namespace {

// The time allowed for each network step on its own: the hello, each grant request and the dial.
constexpr auto kUSBLimit = std::chrono::seconds(8);
// Inclusive bounds on the requested lifetime in seconds, checked by OpenUSB.
constexpr std::int64_t kMinUSBLifetime = 5;
constexpr std::int64_t kMaxUSBLifetime = 300;

struct usbGrantRequest {
  std::int64_t LifetimeSeconds = 0;
  std::int64_t MaxBytes = 0;
  protocol::USBProof Proof;
};

struct usbGrantResponse {
  protocol::SupportAuthorization Authorization;
  std::string DevicePublicKey;
};

// clang-format off
inline constexpr auto JsonFields(const usbGrantRequest*) {
  return json::Fields(json::Member("lifetimeSeconds", &usbGrantRequest::LifetimeSeconds),
                      json::Member("maxBytes", &usbGrantRequest::MaxBytes),
                      json::Member("proof", &usbGrantRequest::Proof));
}
inline constexpr auto JsonFields(const usbGrantResponse*) {
  return json::Fields(json::Member("authorization", &usbGrantResponse::Authorization),
                      json::Member("devicePublicKey", &usbGrantResponse::DevicePublicKey));
}
// clang-format on

// What one opening keeps for its renewals: the client, the identity accepted at opening and the
// request's lifetime and budget.
struct usbOpening {
  Client client;
  protocol::USBIdentity accepted;
  std::int64_t lifetime = 0;
  std::int64_t maxBytes = 0;

  // Used both at opening and for every renewal. The proof is checked against the identity accepted
  // at opening before anything is sent, and the grant is returned only if the service names the
  // same device key.
  protocol::SupportAuthorization requestUSBGrant(const Context& ctx,
                                                 const protocol::USBProof& proof) const {
    usbrecovery::CheckRenewal(proof, accepted);
    const std::string path =
        "/v1/organizations/" + client.Org + "/fleets/" + client.Fleet + "/usb-recovery";
    const std::string reply =
        client.request(Context::WithTimeout(ctx, kUSBLimit),
                       "POST",
                       path,
                       json::Encode(usbGrantRequest{lifetime, maxBytes, proof}),
                       true);
    usbGrantResponse response;
    json::DecodeFirst(reply, response);
    if (response.DevicePublicKey != accepted.PublicKey) throw Error("USB cloud device pin differs");
    return response.Authorization;
  }
};

// The link's authority: the address in brackets, zoned by the interface's index. A Windows
// interface name may hold spaces and other characters that no URL zone allows; the index is a
// valid zone everywhere and names the same interface.
std::string authority(const usbrecovery::ZonedAddress& host, std::int64_t port) {
  // For Address "fe80::1", Index 7 and port 9444, this gives "[fe80::1%257]:9444"; "%25" is the
  // percent sign escaped for a URL.
  return "[" + host.Address() + "%25" + std::to_string(host.Index) + "]:" + std::to_string(port);
}

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<net::WebSocket> dialUSB(const Context& ctx, const std::string& url,
                                        const net::TLSConfig& tls,
                                        const protocol::SupportAuthorization& authorization,
                                        const usbTransportLimits& limits) {
  net::WebSocketOptions ws;
  ws.tls = tls;
  ws.proxy = net::ProxyMode::None;
  ws.tlsHandshakeTimeout = limits.handshake;
  ws.responseHeaderTimeout = limits.replyHead;
  // The grant travels as base64 of its JSON. The transport timeouts above limit their own phases,
  // separately from ctx's deadline.
  ws.headers.push_back({"Molvex-USB-Grant", encoding::Base64Encode(json::Encode(authorization))});
  ws.readLimit = kMessageLimit;
  return net::DialWebSocket(ctx, url, ws);
}

std::unique_ptr<Session> OpenUSB(Client client, const Context& ctx,
                                 const std::string& interfaceName, const Request& request) {
  // Only a host terminal without a service is allowed, with a lifetime from 5 to 300 seconds
  // inclusive.
  if (request.Kind != "terminal" || request.Target != "host" || !request.Service.empty() ||
      request.LifetimeSeconds < kMinUSBLifetime || request.LifetimeSeconds > kMaxUSBLifetime) {
    throw Error("USB recovery requires a host shell with a 5\u2013300 second lifetime");
  }
  const std::vector<usbrecovery::Discovery> replies = usbrecovery::Discover(ctx, interfaceName);
  // SelectDevice chooses among the replies using client.Device, and its source address and port
  // are then dialled.
  const usbrecovery::Discovery chosen = usbrecovery::SelectDevice(replies, client.Device);
  return openUSBAt(std::move(client), ctx, chosen.Source, chosen.Port, request);
}

std::unique_ptr<Session> openUSBAt(Client client, const Context& ctx,
                                   const usbrecovery::ZonedAddress& host, std::int64_t port,
                                   const Request& request) {
  const linkKey key = freshLinkKey();
  // The pin is shared because the TLS check keeps a reference to it: the same pin checks the hello
  // connection and the later WebSocket dial, and its key is read for CheckIdentity below.
  auto pin = std::make_shared<usbrecovery::DevicePin>();
  net::TLSConfig tls = linkTLS(key);
  tls.peerCheck = [pin](std::span<const std::string> chain) { pin->Check(chain); };
  net::ClientOptions options;
  options.redirectRefusal = "USB redirect refused";
  options.tls = tls;
  options.proxy = net::ProxyMode::None;
  const usbTransportLimits limits;
  options.tlsHandshakeTimeout = limits.handshake;
  options.responseHeaderTimeout = limits.replyHead;
  options.maxConnsPerHost = 2;
  auto http = std::make_shared<net::Client>(std::move(options));

  const std::string base = authority(host, port);
  protocol::USBProof proof;
  {
    const Context hello = Context::WithTimeout(ctx, kUSBLimit);
    std::optional<net::Response> reply;
    try {
      reply.emplace(http->Do(hello, net::Request("GET", "https://" + base + "/v1/usb/hello")));
    } catch (const Error&) {
      // Errors from the request itself pass through unchanged; errors from reading or parsing the
      // hello are replaced by one general message.
      http->CloseIdleConnections();
      throw;
    }
    try {
      const net::Response::Body body = reply->ReadBody(usbrecovery::kMaxHelloBody);
      proof = usbrecovery::ReadHello(reply->Status(), body.bytes, body.overLimit);
    } catch (const Error&) {
      http->CloseIdleConnections();
      throw Error("USB recovery identity unavailable");
    }
  }
  // CheckIdentity compares the proof with the pinned key, this opening's link key and the client's
  // organisation, fleet and device. The client then takes the identity's project and device ID,
  // and paths() is called after they change.
  const protocol::USBIdentity identity = usbrecovery::CheckIdentity(
      proof, {pin->Key(), key.Public, client.Org, client.Fleet, client.Device});
  client.Fleet = identity.Project;
  client.Device = identity.DeviceID;
  client.paths();

  // Shared with the session's frame handler, so renewals use this client and identity after
  // OpenUSB returns.
  auto opening = std::make_shared<usbOpening>(
      usbOpening{client, identity, request.LifetimeSeconds, request.MaxBytes});
  protocol::SupportAuthorization authorization;
  try {
    authorization = opening->requestUSBGrant(ctx, proof);
  } catch (const Error&) {
    http->CloseIdleConnections();
    throw;
  }

  auto session = std::make_unique<Session>();
  try {
    session->conn = dialUSB(Context::WithTimeout(ctx, kUSBLimit),
                            "wss://" + base + "/v1/usb/connect",
                            tls,
                            authorization,
                            limits);
  } catch (const Error&) {
    http->CloseIdleConnections();
    throw Error("USB recovery authorization or connection rejected");
  }
  session->grant.ID = identity.ID;
  session->grant.Kind = "terminal";
  session->grant.Target = "host";
  // The expiry is counted on the local clock; for example, a 300-second lifetime gives now plus
  // 300000 ms.
  session->grant.ExpiresAt = unixMillisNow() + request.LifetimeSeconds * 1000;
  session->grant.MaxBytes = request.MaxBytes;
  // Keeps the HTTP client alive for the session and closes its idle connections when the session
  // closes.
  session->extraClose = [http] { http->CloseIdleConnections(); };
  Session* self = session.get();
  // self stays valid because the session owns this handler. Other frame types return false and are
  // left to other handlers; a renewal must carry a proof and neither Support nor USBGrant.
  session->extraFrame = [self, opening](const Context& run, const protocol::Frame& frame) {
    if (frame.Type != "usb-lease") return false;
    if (!frame.USBProof || frame.Support || frame.USBGrant) throw Error("invalid USB renewal");
    protocol::Frame answer;
    answer.Type = "usb-grant";
    answer.USBGrant = opening->requestUSBGrant(run, *frame.USBProof);
    self->writeLocked(run, json::Encode(answer));
    return true;
  };
  return session;
}

}  // namespace molv::remoteclient
