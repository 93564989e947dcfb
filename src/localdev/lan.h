#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "devwire/records.h"
#include "localdev/target.h"
#include "net/http.h"
#include "operator/client.h"
#include "operator/profile.h"

// The authenticated LAN transport: a short-lived access grant from the management service, then
// calls to the device's development endpoint over TLS 1.3 with its key pinned.
namespace molv::localdev {

// Longest a grant may live from the reply that brought it, in seconds.
inline constexpr std::int64_t kMaxGrantSeconds = 330;
// A grant is renewed before a call when this many seconds or fewer remain, or when less than half
// of the lifetime it came with remains, so that a call always has time to finish under it.
inline constexpr std::int64_t kRenewSeconds = 10;

// The management service's reply to an access request.
struct accessResponse {
  devwire::Grant Grant;
  // Unix seconds.
  std::int64_t ExpiresAt = 0;
  std::string Session;
  std::int64_t Revision = 0;
  // Standard base64 of the PKCS#8 form of the session's Ed25519 signing key.
  std::string DeveloperPrivateKey;
  // Standard base64 of its 32-byte public key.
  std::string DeveloperPublicKey;
  devwire::Transport Transport;
};

// clang-format off
inline constexpr auto JsonFields(const accessResponse*) {
  return json::Fields(json::Member("grant", &accessResponse::Grant),
                      json::Member("expiresAt", &accessResponse::ExpiresAt),
                      json::Member("session", &accessResponse::Session),
                      json::Member("revision", &accessResponse::Revision),
                      json::Member("developerPrivateKey", &accessResponse::DeveloperPrivateKey),
                      json::Member("developerPublicKey", &accessResponse::DeveloperPublicKey),
                      json::Member("transport", &accessResponse::Transport));
}
// clang-format on

// The checks of an access reply received at now (Unix seconds) for device and this run's client
// key (standard base64); held is the reply held so far, or nullptr before the first.
void checkAccess(const accessResponse& reply, std::int64_t now, const std::string& device,
                 const std::string& clientPublicKey, const accessResponse* held);

// Whether a grant expiring at expiresAt, which had lifetime seconds to live when it came, is to be
// renewed before a call at now.
bool renewalDue(std::int64_t now, std::int64_t expiresAt, std::int64_t lifetime);

// One device's development endpoint, reached under the grant it holds.
class LANClient {
 public:
  LANClient(op::Client api, std::string path, std::string device, std::string key);
  LANClient(const LANClient&) = delete;
  LANClient& operator=(const LANClient&) = delete;
  ~LANClient();

  // Obtains the first grant, or renews the one held.
  void renew(const Context& ctx);
  // One device call; the reply body is the reply value's JSON text.
  std::string Call(const Context& ctx, devwire::Request request, const PayloadReader& payload);

  const accessResponse& Access() const { return access_; }

 private:
  friend Target NewLAN(const Context& ctx, const std::string& device, const std::string& host,
                       const op::Profile& profile);

  op::Client api_;
  // Below the team: the device's access path.
  std::string path_;
  std::string device_;
  // This run's client key: the 32-byte seed, then the 32-byte public key.
  std::string key_;
  accessResponse access_;
  // Seconds the held grant had to live when it came.
  std::int64_t lifetime_ = 0;
  std::string url_;
  std::unique_ptr<net::Client> http_;
};

// Opens the LAN transport to device at host for the resolved profile (its project included):
// the first grant, the session signing key and the pinned TLS client.
Target NewLAN(const Context& ctx, const std::string& device, const std::string& host,
              const op::Profile& profile);

}  // namespace molv::localdev
