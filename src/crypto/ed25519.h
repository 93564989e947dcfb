#pragma once

#include <string_view>

namespace molv::crypto {

// Pure Ed25519 (no pre-hash, no context) over message. False for a key that is not 32 bytes, a
// signature that is not 64 bytes, or one that does not verify.
bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace molv::crypto
