#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/sha256.h"

namespace molv::crypto {

// HMAC-SHA-256 over data given in pieces.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  explicit HmacSha256(std::string_view key);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  ~HmacSha256();

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data);
  // The tag of everything given so far; the MAC then starts again from empty with the same key.
  Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest HmacSha256Sum(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Whether two tags are equal, in a time that tells nothing about where they differ.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
Digest HmacSha256Sum(std::string_view key, std::string_view data);

}  // namespace molv::crypto
