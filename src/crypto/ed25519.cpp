/*
 * Wraps OpenSSL's EVP interface for Ed25519. Raw 32-byte keys become EVP_PKEY objects held by the
 * openssl wrappers, and signing and verifying use the one-shot digest calls with no digest.
 * Verification turns every failure into false. Signing and key encoding throw Error for a seed of
 * the wrong length and pass library failures to openssl::Fail.
 */
#include "crypto/ed25519.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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
  // A key the library refuses gives false rather than an exception.
  openssl::KeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(publicKey), publicKey.size()));
  if (!key) return false;
  openssl::MDContextPtr ctx(EVP_MD_CTX_new());
  // A null digest selects pure Ed25519.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL offers Ed25519 only through the one-shot call, not through update calls; any result
  // other than 1 counts as a failed check.
  return EVP_DigestVerify(
             ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

std::string SignEd25519(std::string_view seed, std::string_view message) {
  if (seed.size() != kKeyBytes) throw Error("ed25519: key seed must be 32 bytes");
  openssl::KeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) openssl::Fail("private key");
  openssl::MDContextPtr ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  // size is both in and out: it gives the buffer's room and receives the signature length, which
  // must come back as 64.
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(),
                     reinterpret_cast<unsigned char*>(signature.data()),
                     &size,
                     Bytes(message),
                     message.size()) != 1 ||
      size != kSignatureBytes) {
    openssl::Fail("ed25519 sign");
  }
  return signature;
}

std::optional<std::string> Ed25519SeedFromPKCS8(std::string_view der) {
  // d2i moves p past what it read, so a p short of the end means trailing bytes. That case gets
  // its own error text rather than the library's.
  const unsigned char* p = Bytes(der);
  openssl::Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the structure are no key either.
  if (!info || p != Bytes(der) + der.size()) {
    if (info) throw Error("parse PKCS#8 private key: trailing data");
    openssl::Fail("parse PKCS#8 private key");
  }
  openssl::KeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) openssl::Fail("parse PKCS#8 private key");
  // A valid key of another type, such as an EC key, gives nullopt rather than an error.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::string seed(kKeyBytes, '\0');
  std::size_t size = seed.size();
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(seed.data()), &size) != 1 ||
      size != kKeyBytes) {
    openssl::Fail("parse PKCS#8 private key");
  }
  return seed;
}

std::string Ed25519PrivateKeyPEM(std::string_view seed) {
  if (seed.size() != kKeyBytes) throw Error("ed25519: key seed must be 32 bytes");
  openssl::KeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) openssl::Fail("private key");
  openssl::BIOPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no password, so the PEM holds unencrypted PKCS#8.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(
                  bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    openssl::Fail("encode private key");
  }
  char* data = nullptr;
  // data points into the BIO's buffer and is copied into the returned string before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace molv::crypto
