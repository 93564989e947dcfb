/*
 * Decodes the built-in direct NVMe layout and sums its image size from offset, two roots, data and
 * tail.
 */
#include "contracts/direct_nvme.h"

#include "contracts/embedded.h"

namespace molv::contracts {

std::int64_t DirectNVMeLayout::ImageBytes() const {
  return RootOffsetBytes + 2 * RootBytes + DataBytes + TailBytes;
}

DirectNVMeLayout DirectNVMe() { return decodeEmbedded<DirectNVMeLayout>(kDirectNVMeText); }

}  // namespace molv::contracts
