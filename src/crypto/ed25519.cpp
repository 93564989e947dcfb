#include "crypto/ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/internal/openssl.h"

namespace molv::crypto {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

using openssl::Bytes;

}  // namespace

bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // Checked here so that a wrong length never reaches the library.
  if (publicKey.size() != kKeyBytes || signature.size() != kSignatureBytes) return false;
  openssl::KeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(publicKey), publicKey.size()));
  if (!key) return false;
  openssl::MDContextPtr ctx(EVP_MD_CTX_new());
  // A null digest selects pure Ed25519.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(
             ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

}  // namespace molv::crypto
