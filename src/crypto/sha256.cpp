/*
 * Computes SHA-256 through OpenSSL's EVP digest interface. State owns one EVP_MD_CTX, which it
 * sets to SHA-256 when created and again after each Final, so one Sha256 can hash many inputs in
 * turn. UpdateZeros feeds a run of zeros in slices from a 64 KiB static array. The free Sha256Sum
 * functions hash a whole buffer in one EVP_Digest call with no object, and every OpenSSL failure
 * becomes an Error for the step "sha256".
 */
#include "crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/internal/openssl.h"

namespace molv::crypto {
namespace {}  // namespace

struct Sha256::State {
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) openssl::Fail("sha256");
    Reset();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void Reset() {
    if (EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) != 1) openssl::Fail("sha256");
  }

  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) openssl::Fail("sha256");
}

void Sha256::UpdateZeros(std::uint64_t n) {
  static constexpr std::array<std::uint8_t, 65536> kZeros{};
  while (n > 0) {
    // For n = 150000, slices of 65536, 65536 and 18928 bytes are fed.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, kZeros.size()));
    Update(std::span(kZeros.data(), k));
    n -= k;
  }
}

void Sha256::Update(std::string_view data) {
  Update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Digest Sha256::Final() {
  Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    openssl::Fail("sha256");
  }
  // Resetting only after the digest is taken lets the next Update begin a new hash on the same
  // context.
  state_->Reset();
  return digest;
}

Digest Sha256Sum(std::span<const std::uint8_t> data) {
  Digest digest;
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    openssl::Fail("sha256");
  }
  return digest;
}

Digest Sha256Sum(std::string_view data) {
  return Sha256Sum(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  return encoding::HexEncode(Sha256Sum(data));
}

std::string Sha256Hex(std::string_view data) { return encoding::HexEncode(Sha256Sum(data)); }

}  // namespace molv::crypto
