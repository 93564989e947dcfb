#pragma once

#include <chrono>
#include <cstdint>

namespace molv {

// The wall clock in milliseconds since the Unix epoch, the unit of every stored expiry.
inline std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace molv
