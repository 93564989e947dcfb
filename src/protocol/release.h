#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "protocol/boot_splash.h"
#include "protocol/manifest.h"

// Signed releases and the checks every consumer of one goes through. The verifying public key
// always comes from the caller.
namespace molv::protocol {

// A manifest's JSON bytes in standard base64, their SHA-256 identity and an Ed25519 signature
// over the decoded bytes.
struct Release {
  std::string ID;
  std::string Payload;
  std::string Signature;

  // The release's boot splash for board, verified with the release key; an error when the
  // release has none for that board.
  protocol::BootSplash ProvisionedBootSplash(std::string_view publicKey,
                                             std::string_view board) const;
};

struct Assignment {
  std::int64_t Generation = 0;
  protocol::Release Release;

  // The manifest as board runs it: declaration check, then the board projection.
  Manifest VerifyForBoard(std::string_view board, std::string_view publicKey) const;

  // The decoded payload, once generation, identity and signature hold.
  std::string verifiedPayload(std::string_view publicKey) const;
  // The payload decoded strictly as a manifest that passes its check.
  Manifest verifyDeclaration(std::string_view publicKey) const;
};

// A signed release and the ids of the Pi hardware sets chosen from it, in the order of choice.
struct HardwareSelection {
  protocol::Release Release;
  std::vector<std::string> Sets;

  // The boot settings of the chosen sets merged in order, once they pass the Pi boot check.
  PiBoot Resolve(std::string_view publicKey, std::string_view board) const;
};

// clang-format off
inline constexpr auto JsonFields(const Release*) {
  return json::Fields(json::Member("id", &Release::ID),
                      json::Member("payload", &Release::Payload),
                      json::Member("signature", &Release::Signature));
}
inline constexpr auto JsonFields(const Assignment*) {
  return json::Fields(json::Member("generation", &Assignment::Generation),
                      json::Member("release", &Assignment::Release));
}
inline constexpr auto JsonFields(const HardwareSelection*) {
  return json::Fields(json::Member("release", &HardwareSelection::Release),
                      json::Member("sets", &HardwareSelection::Sets));
}
// clang-format on

}  // namespace molv::protocol
