#pragma once

#include <cstdint>

namespace molv::provisionmedia {

// One copy step of an exact-capacity write plan: Bytes bytes from offset Source of the artifact to
// offset Target of the card. A plan's sources cover its artifact once, in ascending order.
struct WriteRange {
  std::int64_t Source = 0;
  std::int64_t Target = 0;
  std::int64_t Bytes = 0;

  bool operator==(const WriteRange&) const = default;
};

}  // namespace molv::provisionmedia
