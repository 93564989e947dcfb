#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "devwire/records.h"
#include "localdev/sync.h"

// The device end of a local development session, the developer key file and the private files
// that describe them.
namespace molv::localdev {

class LANClient;

// Longest private configuration file (a target or a developer key).
inline constexpr std::size_t kMaxPrivateConfigBytes = 65536;
// Longest reply a device call may bring, on either transport.
inline constexpr std::size_t kMaxReplyBytes = 16 << 20;

// The developer key file: an Ed25519 key pair, each half in standard base64.
struct Key {
  // The 32-byte seed followed by the 32-byte public key.
  std::string Private;
  std::string Public;
};

// The bytes that follow a request's JSON line: each call fills the start of the buffer and
// returns how many bytes it put there, 0 at the end. A thrown error fails the call.
using PayloadReader = std::function<std::size_t(std::span<char> buffer)>;

// The device end of a development session: the LAN transport's client with the session signing
// key it obtained, or the pinned SSH target that a private file describes (its other members).
struct Target {
  Target();
  Target(Target&&) noexcept;
  Target& operator=(Target&&) noexcept;
  ~Target();

  std::unique_ptr<LANClient> LAN;
  std::optional<Key> SigningKey;
  std::int64_t Version = 0;
  std::string Host;
  std::string User;
  std::int64_t Port = 0;
  // Absolute path of the private known-hosts file that pins the device's host key.
  std::string KnownHosts;
  // The name under which that file records the host key.
  std::string HostKeyAlias;
  // Absolute path of a private SSH identity file, or empty.
  std::string IdentityFile;
  // Absolute path of the private developer key file.
  std::string DeveloperKey;

  // The arguments of the system ssh for one call, after the checks of the SSH members.
  std::vector<std::string> SSHArgs() const;

  // One call to the device: the LAN client's when there is one, else one run of ssh. Returns the
  // reply value's JSON text.
  std::string Call(const Context& ctx, const devwire::Request& request,
                   const PayloadReader& payload = {}) const;

  // Deploys the services' local files and layouts to the device under a new local assignment,
  // building objects in tempDir and uploading those the device lacks.
  void Sync(const Context& ctx, std::int64_t version,
            const std::map<std::string, ServiceSync>& services, const std::string& tempDir) const;
};

// clang-format off
inline constexpr auto JsonFields(const Key*) {
  return json::Fields(json::Member("private", &Key::Private),
                      json::Member("public", &Key::Public));
}
inline constexpr auto JsonFields(const Target*) {
  return json::Fields(json::Member("version", &Target::Version),
                      json::Member("host", &Target::Host),
                      json::Member("user", &Target::User),
                      json::Member("port", &Target::Port),
                      json::Member("knownHosts", &Target::KnownHosts),
                      json::Member("hostKeyAlias", &Target::HostKeyAlias),
                      json::Member("identityFile", &Target::IdentityFile, json::kOmitEmpty),
                      json::Member("developerKey", &Target::DeveloperKey));
}
// clang-format on

// Reads a private configuration file at an absolute path into the record: a regular file of the
// user's, shared with nobody, of at most kMaxPrivateConfigBytes, holding one JSON value read
// strictly.
void ReadPrivate(const std::string& path, Target& target);
void ReadPrivate(const std::string& path, Key& key);

// The decoding step of ReadPrivate: one JSON value, strictly, else "invalid private
// configuration".
void decodePrivate(std::string_view text, Target& target);
void decodePrivate(std::string_view text, Key& key);

// A request as it goes to the device: its compact JSON and a line feed. A request that does not
// encode, or whose JSON is longer than devwire::kMaxRequestBytes, fails with tooLarge.
std::string requestLine(const devwire::Request& request, std::string_view tooLarge);

// The reply value of what the SSH transport's ssh wrote: one reply envelope read strictly, whose
// "ok" is true; else "device rejected local development request".
std::string replyValue(std::string_view output);

// Makes a new developer key and saves it as a new private file at path (relative paths taken as
// they are). A file that exists is an error; one whose write fails is left in place.
Key Keygen(const std::string& path);

}  // namespace molv::localdev
