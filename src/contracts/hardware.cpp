/*
 * Decodes the built-in hardware catalogue anew on each call.
 */
#include "contracts/hardware.h"

#include "contracts/embedded.h"

namespace molv::contracts {

std::vector<Hardware> Profiles() { return decodeEmbedded<std::vector<Hardware>>(kHardwareText); }

}  // namespace molv::contracts
