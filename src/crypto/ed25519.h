#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace molv::crypto {

// Pure Ed25519 (no pre-hash, no context) over message. False for a key that is not 32 bytes, a
// signature that is not 64 bytes, or one that does not verify.
bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// The 64-byte pure Ed25519 signature of message by the private key seed (32 bytes).
std::string SignEd25519(std::string_view seed, std::string_view message);

// The 32-byte seed of a private key in PKCS#8 DER form, or nullopt when it is a key of another
// type. A text that is no PKCS#8 key throws "parse PKCS#8 private key: <reason>".
std::optional<std::string> Ed25519SeedFromPKCS8(std::string_view der);

// The seed's private key as PKCS#8 PEM text, as TLS settings load it.
std::string Ed25519PrivateKeyPEM(std::string_view seed);

}  // namespace molv::crypto
