#pragma once

// Fresh Ed25519 transport keys for the certificate tests.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/random.h"

namespace molv::devwire::testing {

// A random 32-byte seed followed by its public key.
inline std::string NewTransportKey() {
  std::vector<std::uint8_t> seed = crypto::RandomBytes(32);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      EVP_PKEY_free);
  unsigned char pub[32];
  std::size_t n = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &n) != 1 || n != sizeof pub) {
    throw std::runtime_error("test key");
  }
  return std::string(seed.begin(), seed.end()) + std::string(reinterpret_cast<char*>(pub), n);
}

}  // namespace molv::devwire::testing
