#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

// The signed identity that a device presents on the USB recovery link. The device signs it with
// its own key, so a verified proof shows only that the key's holder made it; whether that key
// belongs to an enrolled device is for the service to say.
namespace molv::protocol {

struct USBIdentity {
  std::int64_t Version = 0;
  // Team ID.
  std::string Organization;
  std::string Project;
  std::string BatchID;
  std::string Board;
  // "sd" or "nvme".
  std::string Medium;
  // Lower-case hexadecimal SHA-256 of the public key's bytes.
  std::string DeviceID;
  // Standard base64 of the device's Ed25519 key.
  std::string PublicKey;
  // Standard base64 of the operator side's Ed25519 key.
  std::string ClientPublicKey;
  // Recovery session ID.
  std::string ID;
  std::string Nonce;
};

struct USBProof {
  // Standard base64 of the identity's JSON.
  std::string Payload;
  // Standard base64 of the Ed25519 signature over the prefix and the payload text.
  std::string Signature;
  // Passed back to the service as it came; never checked here.
  std::string BatchProof;

  // The identity, once its signature and fields hold.
  USBIdentity Verify() const;
};

// clang-format off
inline constexpr auto JsonFields(const USBIdentity*) {
  return json::Fields(json::Member("version", &USBIdentity::Version),
                      json::Member("organization", &USBIdentity::Organization),
                      json::Member("project", &USBIdentity::Project),
                      json::Member("batchId", &USBIdentity::BatchID, json::kOmitEmpty),
                      json::Member("board", &USBIdentity::Board),
                      json::Member("medium", &USBIdentity::Medium),
                      json::Member("deviceId", &USBIdentity::DeviceID),
                      json::Member("publicKey", &USBIdentity::PublicKey),
                      json::Member("clientPublicKey", &USBIdentity::ClientPublicKey),
                      json::Member("id", &USBIdentity::ID),
                      json::Member("nonce", &USBIdentity::Nonce));
}
inline constexpr auto JsonFields(const USBProof*) {
  return json::Fields(json::Member("payload", &USBProof::Payload),
                      json::Member("signature", &USBProof::Signature),
                      json::Member("batchProof", &USBProof::BatchProof, json::kOmitEmpty));
}
// clang-format on

// Decodes a proof's payload text into out: bounded base64, then exactly one JSON value, strictly.
void decodeUSB(std::string_view payload, USBIdentity& out);

}  // namespace molv::protocol
