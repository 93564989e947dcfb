/*
 * Reports whether n bytes are zero: the first byte is zero and each byte equals the next.
 */
#include "core/pipeline.h"

#include <cstring>

namespace molv::pipeline {

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace molv::pipeline
