#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Random bytes from the cryptographically secure source. A failure of the source is a
// molv::Error; there is no fallback.
namespace molv::crypto {

std::vector<std::uint8_t> RandomBytes(std::size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);

}  // namespace molv::crypto
