/*
 * Makes signed application releases for tests from one fixed Ed25519 key, and builds a one-service
 * application manifest as JSON text. Tests hand Public() to the code under test as the release key
 * and pass Sign's result as a release it should accept.
 */
#pragma once

// Signed application releases made at test time with a fixed Ed25519 key.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "crypto/sha256.h"
#include "protocol/release.h"

namespace molv::provisionapp::testing {

class ReleaseKey {
 public:
  // The seed is fixed, so every run derives the same key pair. The constructor throws if OpenSSL
  // cannot build the key or returns a public key other than 32 bytes.
  ReleaseKey() {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(0x40 + i);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), pub, &n) != 1 || n != sizeof pub) {
      throw std::runtime_error("test release key");
    }
    public_.assign(reinterpret_cast<const char*>(pub), n);
  }

  // The raw 32-byte public key.
  const std::string& Public() const { return public_; }

  protocol::Release Sign(std::string_view payload) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t n = sizeof signature;
    // Ed25519 signs in one shot with no separate digest, which is why the digest type is null and
    // EVP_DigestSign runs over the whole payload.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(),
                       signature,
                       &n,
                       reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size()) != 1) {
      throw std::runtime_error("test release signature");
    }
    // The release holds the payload's SHA-256 hex, then the payload in base64, then the signature
    // in base64.
    return {crypto::Sha256Hex(payload),
            encoding::Base64Encode(payload),
            encoding::Base64Encode(std::string_view(reinterpret_cast<char*>(signature), n))};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string public_;
};

// An application manifest of one service whose image is reference.
inline std::string OneServiceManifest(std::string_view reference, int schemaVersion = 6) {
  // The reference is pasted in without escaping, so it must contain no quotes or backslashes.
  return "{\"schemaVersion\":" + std::to_string(schemaVersion) +
         ",\"architecture\":\"arm64\",\"services\":[{\"startup\":\"automatic\",\"name\":\"app\","
         "\"image\":\"" +
         std::string(reference) + "\",\"health\":\"running\"}]}";
}

}  // namespace molv::provisionapp::testing
