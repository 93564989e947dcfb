#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace molv::crypto {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 over data given in pieces; the pieces are hashed where they lie, never copied.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data);
  // As Update with n zero bytes, fed from a small buffer that stays in the cache.
  void UpdateZeros(std::uint64_t n);
  // The digest of everything given so far; the hash then starts again from empty.
  Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest Sha256Sum(std::span<const std::uint8_t> data);
Digest Sha256Sum(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::string_view data);

}  // namespace molv::crypto
