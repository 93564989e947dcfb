/*
 * Computes HMAC with SHA-256 through OpenSSL's EVP_MAC interface. State fetches the MAC, makes one
 * context and sets the key and digest once, and HmacSha256 owns it through a unique pointer.
 * Update feeds bytes. Final writes the 32-byte tag and re-initialises the context so that it keeps
 * the key. HmacSha256Sum builds a new object for each call, and any OpenSSL failure becomes an
 * Error for the step "hmac".
 */
#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

#include "core/error.h"
#include "crypto/internal/openssl.h"

namespace molv::crypto {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

struct HmacSha256::State {
  explicit State(std::span<const std::uint8_t> key) {
    mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (mac == nullptr) openssl::Fail("hmac");
    ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) openssl::Fail("hmac");
    // The parameter takes a non-const char pointer, so the digest name is copied into a local
    // array that lives until EVP_MAC_init has used it.
    char digestName[] = OSSL_DIGEST_NAME_SHA2_256;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key would mean "keep the previous key", so an empty key still gets a pointer.
    static const std::uint8_t kNoKey = 0;
    const std::uint8_t* keyData = key.empty() ? &kNoKey : key.data();
    if (EVP_MAC_init(ctx, keyData, key.size(), params) != 1) openssl::Fail("hmac");
  }
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
};

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : state_(std::make_unique<State>(key)) {}
HmacSha256::HmacSha256(std::string_view key) : HmacSha256(bytesOf(key)) {}
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::Update(std::span<const std::uint8_t> data) {
  // Skipping empty input keeps a possibly null data pointer away from OpenSSL.
  if (data.empty()) return;
  if (EVP_MAC_update(state_->ctx, data.data(), data.size()) != 1) openssl::Fail("hmac");
}

void HmacSha256::Update(std::string_view data) { Update(bytesOf(data)); }

Digest HmacSha256::Final() {
  Digest tag;
  std::size_t length = 0;
  // A tag shorter than the 32-byte Digest is also treated as a failure, so a returned tag always
  // has every byte written.
  if (EVP_MAC_final(state_->ctx, tag.data(), &length, tag.size()) != 1 || length != tag.size()) {
    openssl::Fail("hmac");
  }
  // Starts again with the key already set.
  if (EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) != 1) openssl::Fail("hmac");
  return tag;
}

Digest HmacSha256Sum(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  HmacSha256 mac(key);
  mac.Update(data);
  return mac.Final();
}

Digest HmacSha256Sum(std::string_view key, std::string_view data) {
  return HmacSha256Sum(bytesOf(key), bytesOf(data));
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Unequal lengths return at once. Equal lengths go to CRYPTO_memcmp over every byte, so the time
  // depends only on the length, and two empty inputs compare equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace molv::crypto
