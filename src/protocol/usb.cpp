/*
 * Turns a USB proof into an identity. decodeUSB limits the payload text to 8192 characters,
 * strictly base64-decodes it to at most 4096 bytes, then strictly parses the JSON. genuine then
 * checks the Ed25519 signature over the prefixed payload text, and after that the identity's
 * fields. Each stage throws an Error whose message names that stage.
 */
#include "protocol/usb.h"

#include <cstddef>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "protocol/patterns.h"

namespace molv::protocol {

namespace {

constexpr std::size_t kMaxUSBPayloadText = 8192;
constexpr std::size_t kMaxUSBPayloadBytes = 4096;
constexpr std::size_t kKeyBytes = 32;
// Binds the signature to this use of the device key.
constexpr std::string_view kSignedPrefix = "molvex-usb-proof-v1.";

// Decodes text into out; false when it is not strict base64.
bool strictBase64(std::string_view text, std::string& out) {
  try {
    out = encoding::Base64DecodeStrict(text);
  } catch (const Error&) {
    return false;
  }
  return true;
}

bool genuine(const USBProof& proof, const USBIdentity& id) {
  std::string publicKey, clientKey, signature;
  // Both keys must decode to exactly 32 bytes; the signature's length is not checked here.
  if (!strictBase64(id.PublicKey, publicKey) || publicKey.size() != kKeyBytes ||
      !strictBase64(id.ClientPublicKey, clientKey) || clientKey.size() != kKeyBytes ||
      !strictBase64(proof.Signature, signature)) {
    return false;
  }
  // The signed message is the prefix followed by the payload as base64 text, not its decoded
  // bytes.
  std::string message(kSignedPrefix);
  message += proof.Payload;
  if (!crypto::VerifyEd25519(publicKey, message, signature)) return false;
  // Fields are checked only once the signature holds. DeviceID must equal the SHA-256 hex of the
  // decoded key bytes, and the nonce must be 64 lower-case hex characters.
  return id.Version == 1 && id.DeviceID == crypto::Sha256Hex(publicKey) &&
         matchIdentifier(id.Organization) && matchIdentifier(id.Project) &&
         encoding::IsLowerHex(id.Nonce, 64) && matchSessionID(id.ID) && matchBoard(id.Board) &&
         (id.Medium == "sd" || id.Medium == "nvme");
}

}  // namespace

void decodeUSB(std::string_view payload, USBIdentity& out) {
  if (payload.size() > kMaxUSBPayloadText) throw Error("USB metadata exceeds bounds");
  // The strict reader skips carriage returns and line feeds, as a wrapped payload needs.
  std::string bytes;
  if (!strictBase64(payload, bytes) || bytes.size() > kMaxUSBPayloadBytes) {
    throw Error("invalid USB payload");
  }
  // Any JSON error is replaced by one message, so callers see which stage failed and not the
  // parser's text.
  try {
    json::DecodeStrict(bytes, out);
  } catch (const Error&) {
    throw Error("invalid USB metadata");
  }
}

// Decoding comes first so genuine can read the keys. Decode errors pass through unchanged.
USBIdentity USBProof::Verify() const {
  USBIdentity id;
  decodeUSB(Payload, id);
  if (!genuine(*this, id)) throw Error("USB device proof rejected");
  return id;
}

}  // namespace molv::protocol
