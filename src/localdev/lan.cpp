/*
 * Obtains short-lived access grants for one device from the management service and carries
 * development calls to that device over TLS 1.3 with the device key pinned. NewLAN checks its
 * inputs, makes a fresh Ed25519 client key for the run and calls renew once for the first grant.
 * It then derives the session signing key and the transport pin from that reply and builds the
 * HTTP client. Each Call renews first when renewalDue says so, stamps the held session and posts
 * under a deadline at the grant's expiry. checkAccess vets every reply and compares each renewal
 * with the reply held, so the key and pin derived at the start stay valid.
 */
#include "localdev/lan.h"
#include <chrono>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/x509.h"
#include "devwire/certificate.h"
#include "devwire/link.h"
#include "operator/patterns.h"

namespace molv::localdev {

namespace {

// The size of an Ed25519 seed, of a public key and of the pinned transport key; key_ holds two
// such halves, so key_.substr(kKeyBytes) is the client public key.
constexpr std::size_t kKeyBytes = 32;

// The body of an access request.
struct accessRequest {
  std::string ClientPublicKey;
};
// Serializes as a single clientPublicKey member, the exact body the access endpoint receives.
inline constexpr auto JsonFields(const accessRequest*) {
  return json::Fields(json::Member("clientPublicKey", &accessRequest::ClientPublicKey));
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The steady-clock moment of a Unix time in seconds.
Context::Clock::time_point steadyAt(std::int64_t unixSeconds) {
  // Moves the wall-clock time left onto the steady clock, so the deadline stays put if the system
  // clock is changed later; an expiry already passed yields a point in the past. For example, an
  // expiry 300 seconds away becomes steady now plus 300 seconds.
  const auto left = std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)) -
                    std::chrono::system_clock::now();
  return Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left);
}

// Standard base64 that must decode strictly, or nullopt.
std::optional<std::string> decodeStrict(std::string_view text) {
  // Base64DecodeStrict reports bad text by throwing Error; turning that into nullopt lets each
  // caller throw its own message.
  try {
    return encoding::Base64DecodeStrict(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool sameTransport(const devwire::Transport& a, const devwire::Transport& b) {
  return a.Version == b.Version && a.PublicKey == b.PublicKey && a.Port == b.Port;
}

// The session signing key of the reply, as a developer key, after its checks.
Key sessionKey(const accessResponse& access) {
  // Every failed step throws the same message: the text must decode strictly and parse as a PKCS#8
  // Ed25519 key, and the recomputed public key in base64 must equal DeveloperPublicKey as sent.
  // The result has a developer key's layout, base64 of the seed followed by the public key.
  const std::optional<std::string> der = decodeStrict(access.DeveloperPrivateKey);
  if (!der) throw Error("invalid session signing identity");
  const std::optional<std::string> seed = crypto::Ed25519SeedFromPKCS8(*der);
  if (!seed) throw Error("invalid session signing identity");
  const std::string publicKey = crypto::Ed25519PublicKey(*seed);
  if (encoding::Base64Encode(publicKey) != access.DeveloperPublicKey) {
    throw Error("invalid session signing identity");
  }
  return Key{encoding::Base64Encode(*seed + publicKey), access.DeveloperPublicKey};
}

// The pinned key of the device's transport, after its checks.
std::string transportKey(const devwire::Transport& t) {
  // Only transport version 1 is accepted, with a strictly decoded 32-byte key and a port from 1 to
  // 65535; the raw key bytes become the TLS pin.
  const std::optional<std::string> key = decodeStrict(t.PublicKey);
  if (t.Version != 1 || !key || key->size() != kKeyBytes || t.Port < 1 || t.Port > 65535) {
    throw Error("invalid authenticated device transport");
  }
  return *key;
}

}  // namespace

void checkAccess(const accessResponse& reply, std::int64_t now, const std::string& device,
                 const std::string& clientPublicKey, const accessResponse* held) {
  // The expiry must lie after now and at most kMaxGrantSeconds ahead: with now at 1000, expiries
  // 1001 through 1330 pass, while 1000 and 1331 fail.
  if (reply.Session.empty() || reply.Revision <= 0 || reply.ExpiresAt <= now ||
      reply.ExpiresAt > now + kMaxGrantSeconds) {
    throw Error("invalid local access grant");
  }
  devwire::Access access;
  // Any decoding failure becomes false, so a malformed payload gets the same message as one that
  // names another device, session or client key.
  const bool decoded = [&] {
    const std::optional<std::string> payload = decodeStrict(reply.Grant.Payload);
    if (!payload) return false;
    try {
      json::Decode(*payload, access);
    } catch (const Error&) {
      return false;
    }
    return true;
  }();
  if (!decoded || access.Version != 1 || access.DeviceID != device ||
      access.Session != reply.Session || access.Revision != reply.Revision ||
      access.ExpiresAt != reply.ExpiresAt || access.ClientPublicKey != clientPublicKey) {
    throw Error("local grant differs from the selected device or connection identity");
  }
  // On a renewal, the session, revision, developer key and transport must match the held reply,
  // because NewLAN derived the signing key and the TLS pin from the first reply only; the expiry
  // and the grant itself may change.
  if (held && (reply.Session != held->Session || reply.Revision != held->Revision ||
               reply.DeveloperPublicKey != held->DeveloperPublicKey ||
               !sameTransport(reply.Transport, held->Transport))) {
    throw Error("local session or device transport changed; reconnect");
  }
}

bool renewalDue(std::int64_t now, std::int64_t expiresAt, std::int64_t lifetime) {
  const std::int64_t left = expiresAt - now;
  // With a lifetime of 330, 165 seconds left is not due, since 330 is not below 330, but 164 is;
  // an expired grant, with left negative, is always due.
  return left <= kRenewSeconds || 2 * left < lifetime;
}

LANClient::LANClient(op::Client api, std::string path, std::string device, std::string key)
    : api_(std::move(api)),
      path_(std::move(path)),
      device_(std::move(device)),
      key_(std::move(key)) {}

LANClient::~LANClient() = default;

void LANClient::renew(const Context& ctx) {
  // Only the public half of the client key is sent; the seed stays local for the TLS client
  // certificate and its private key.
  const accessRequest body{encoding::Base64Encode(key_.substr(kKeyBytes))};
  accessResponse reply;
  try {
    api_.Request(ctx, "POST", path_, &body, &reply);
  } catch (const Error&) {
    // Any failure of the request is wrapped with a hint to log in and enable local mode.
    throw Wrap(
        "authorize local development (use molv login and enable local mode in the web"
        " interface)");
  }
  // Time is read after the reply arrives, and lifetime_ is what the grant had left at that moment.
  // The held reply is passed only once a first grant exists, which an empty session marks because
  // checkAccess never accepts an empty one.
  const std::int64_t now = unixNow();
  checkAccess(
      reply, now, device_, body.ClientPublicKey, access_.Session.empty() ? nullptr : &access_);
  access_ = std::move(reply);
  lifetime_ = access_.ExpiresAt - now;
}

std::string LANClient::Call(const Context& ctx, devwire::Request request,
                            const PayloadReader& payload) {
  // Before any grant, ExpiresAt and lifetime_ are 0, so renewalDue is true and the call fetches
  // one.
  if (renewalDue(unixNow(), access_.ExpiresAt, lifetime_)) renew(ctx);
  // A request may leave Session empty to take the held one; a different session is refused, and a
  // renewal cannot change the held session.
  if (!request.Session.empty() && request.Session != access_.Session) {
    throw Error("local session changed");
  }
  request.Session = access_.Session;
  // requestLine is given the message to throw when the request is too large; the payload bytes
  // follow the request line in the same body.
  std::string body = requestLine(request, "oversized local request");
  if (payload) {
    // The payload is read in 64 KiB chunks until the reader returns 0, and it is held whole in
    // memory; min keeps a count larger than the buffer from reading past its end.
    std::string buffer(64 << 10, '\0');
    while (std::size_t n = payload(std::span(buffer.data(), buffer.size()))) {
      body.append(buffer.data(), std::min(n, buffer.size()));
    }
  }

  // Everything of the call, upload included, happens under the grant it carries.
  const Context call = Context::WithDeadline(ctx, steadyAt(access_.ExpiresAt));
  net::Request post("POST", url_, std::move(body));
  // The grant goes with every call as JSON in a header, beside the body.
  post.AddHeader("Molvex-Local-Grant", json::Encode(access_.Grant));
  post.AddHeader("Content-Type", "application/octet-stream");
  std::optional<net::Response> reply;
  try {
    reply.emplace(http_->Do(call, post));
  } catch (const Error&) {
    throw Wrap("authenticated LAN connection failed");
  }
  // Any status other than 200 is refused, and the message carries the status.
  if (reply->Status() != 200) {
    throw Error("local development rejected (" + std::to_string(reply->Status()) +
                "); check local mode and administrator access");
  }
  net::Response::Body read;
  try {
    // The body is read up to kMaxReplyBytes; a read error, an over-limit body or a body that is
    // not valid JSON all give the same message.
    read = reply->ReadBody(kMaxReplyBytes);
  } catch (const Error&) {
    throw Error("invalid local response");
  }
  if (read.overLimit || !json::Valid(read.bytes)) throw Error("invalid local response");
  return std::move(read.bytes);
}

Target NewLAN(const Context& ctx, const std::string& device, const std::string& host,
              const op::Profile& profile) {
  // Inputs are checked before anything is sent: the project against the resource ID pattern, the
  // device as a digest, a non-empty host, and then the host's form.
  if (!op::resourceIDPattern().Match(profile.Project) || !op::digestPattern().Match(device) ||
      host.empty()) {
    throw Error("project, exact device identity and LAN host required");
  }
  if (!devwire::ValidDeviceHost(host))
    throw Error("invalid LAN host; supply a bare IP address or hostname");
  // A fresh random seed for each NewLAN gives each run its own client key; key_ is the seed
  // followed by its public key.
  const std::vector<std::uint8_t> random = crypto::RandomBytes(kKeyBytes);
  const std::string seed(random.begin(), random.end());
  auto client = std::make_unique<LANClient>(
      op::Client{profile},
      "/fleets/" + profile.Project + "/devices/" + device + "/local-mode/access",
      device,
      seed + crypto::Ed25519PublicKey(seed));
  client->renew(ctx);

  // The signing key, client certificate and pin all come from the first reply, which checkAccess
  // forbids later renewals to change.
  Key signingKey = sessionKey(client->access_);
  const devwire::TLSCertificate certificate = devwire::Certificate(client->key_);
  const std::string pin = transportKey(client->access_.Transport);

  net::ClientOptions options;
  options.redirectRefusal = "local redirect refused";
  options.proxy = net::ProxyMode::None;
  options.tls.minVersion = net::TLSVersion::TLS13;
  options.tls.certificatePEM = crypto::CertificatePEM(certificate.Chain.at(0));
  options.tls.privateKeyPEM = crypto::Ed25519PrivateKeyPEM(seed);
  // Chain verification is turned off and replaced by peerCheck, which checks the device's chain
  // against the pinned transport key.
  options.tls.verifyChain = false;
  options.tls.peerCheck = [pin](std::span<const std::string> chain) {
    devwire::CheckDevicePeer(chain, pin);
  };
  options.tlsHandshakeTimeout = std::chrono::seconds(5);
  options.responseHeaderTimeout = std::chrono::seconds(300);
  options.idleTimeout = std::chrono::seconds(10);
  options.maxConnsPerHost = 2;
  // The host comes from the caller and the port from the grant's transport.
  client->url_ = devwire::DeviceURL(host, client->access_.Transport.Port, "/v1/development");
  client->http_ = std::make_unique<net::Client>(std::move(options));

  Target target;
  target.LAN = std::move(client);
  target.SigningKey = std::move(signingKey);
  return target;
}

}  // namespace molv::localdev
