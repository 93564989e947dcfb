/*
 * Checks signed releases in a fixed order and derives board-specific results from them.
 * verifiedPayload checks the generation range, encoded size, base64, decoded size, SHA-256
 * identity and Ed25519 signature. verifyDeclaration decodes that payload strictly into a Manifest
 * and validates it, and VerifyForBoard projects it onto one board. Release-only calls wrap the
 * release as generation 1 so the same checks apply. Resolve merges the boot settings of the chosen
 * hardware sets from the board's platform entry.
 */
#include "protocol/release.h"

#include <cstddef>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"

namespace molv::protocol {

namespace {

// 2^53 − 1, the largest integer a double represents exactly.
constexpr std::int64_t kMaxGeneration = (std::int64_t{1} << 53) - 1;
// Two more than 43692, the padded base64 length of kMaxReleasePayloadBytes, leaving room for a line
// break.
constexpr std::size_t kMaxReleasePayloadText = 43694;
constexpr std::size_t kMaxReleasePayloadBytes = 32768;
constexpr std::size_t kMaxSelectedSets = 16;

// 1 is the smallest generation verifiedPayload accepts, so a bare release passes that check.
Assignment firstGeneration(const Release& release) { return Assignment{1, release}; }

}  // namespace

std::string Assignment::verifiedPayload(std::string_view publicKey) const {
  if (Generation < 1 || Generation > kMaxGeneration) throw Error("invalid assignment generation");
  // Rejecting oversized text before decoding avoids decoding it at all.
  if (Release.Payload.size() > kMaxReleasePayloadText) throw Error("manifest too large");
  std::string payload;
  try {
    payload = encoding::Base64Decode(Release.Payload);
  } catch (const Error&) {
    throw Error("invalid release payload");
  }
  if (payload.size() > kMaxReleasePayloadBytes) throw Error("invalid release payload");
  // Identity is compared before the signature is decoded, so a payload whose hash differs from ID
  // fails without a signature check.
  if (crypto::Sha256Hex(payload) != Release.ID) throw Error("release identity mismatch");
  std::string signature;
  try {
    signature = encoding::Base64Decode(Release.Signature);
  } catch (const Error&) {
    throw Error("invalid release signature");
  }
  if (!crypto::VerifyEd25519(publicKey, payload, signature))
    throw Error("invalid release signature");
  return payload;
}

Manifest Assignment::verifyDeclaration(std::string_view publicKey) const {
  const std::string payload = verifiedPayload(publicKey);
  Manifest manifest;
  // The reader is held in an optional so it outlives the first try block and Finish can run on it
  // separately.
  std::optional<json::Reader> reader;
  try {
    reader.emplace(payload, json::DecodeOptions{.strict = true});
    reader->Decode(manifest);
  } catch (const Error&) {
    throw Wrap("decode manifest");
  }
  try {
    // Bytes after the manifest value get their own error instead of the generic decode wrap.
    reader->Finish();
  } catch (const json::TrailingDataError&) {
    throw Error("trailing release content");
  }
  // Validation runs only after the whole payload has been consumed.
  manifest.Validate();
  return manifest;
}

Manifest Assignment::VerifyForBoard(std::string_view board, std::string_view publicKey) const {
  return verifyDeclaration(publicKey).ForBoard(board);
}

BootSplash Release::ProvisionedBootSplash(std::string_view publicKey,
                                          std::string_view board) const {
  Manifest manifest = firstGeneration(*this).VerifyForBoard(board, publicKey);
  if (!manifest.BootSplash) throw Error("signed release has no boot splash for this board");
  return std::move(*manifest.BootSplash);
}

PiBoot HardwareSelection::Resolve(std::string_view publicKey, std::string_view board) const {
  const Manifest manifest = firstGeneration(Release).verifyDeclaration(publicKey);
  const Platform* platform = nullptr;
  if (manifest.Platforms) {
    auto it = manifest.Platforms->find(std::string(board));
    if (it != manifest.Platforms->end()) platform = &it->second;
  }
  // A board missing from Platforms, an empty selection, or more than 16 ids is rejected.
  if (platform == nullptr || Sets.empty() || Sets.size() > kMaxSelectedSets) {
    throw Error("hardware selection is outside the signed platform declaration");
  }
  PiBoot merged;
  for (std::size_t i = 0; i < Sets.size(); ++i) {
    const std::string& id = Sets[i];
    // This check is quadratic, which stays small with at most 16 ids; ["a","b","a"] throws at i =
    // 2.
    for (std::size_t j = 0; j < i; ++j) {
      if (Sets[j] == id) throw Error("duplicate hardware selection");
    }
    bool offered = false;
    // Every platform set with a matching ID appends its settings, and UART ends up on if any
    // chosen set enables it.
    for (const auto& set : platform->HardwareSets) {
      if (set.ID != id) continue;
      offered = true;
      merged.Dtparams.insert(
          merged.Dtparams.end(), set.Boot.Dtparams.begin(), set.Boot.Dtparams.end());
      merged.Dtoverlays.insert(
          merged.Dtoverlays.end(), set.Boot.Dtoverlays.begin(), set.Boot.Dtoverlays.end());
      merged.UART = merged.UART || set.Boot.UART;
    }
    if (!offered) throw Error("hardware is not offered for this board");
  }
  // The merged settings are checked as a whole, because individually valid sets can still combine
  // badly.
  merged.Validate();
  return merged;
}

}  // namespace molv::protocol
