/*
 * Decodes the embedded SD runtime layout on every call; the image size is the end of the data area
 * plus the tail.
 */
#include "contracts/sd_runtime.h"

#include "contracts/embedded.h"

namespace molv::contracts {

std::int64_t SDRuntimeLayout::ImageBytes() const { return DataOffsetBytes + DataBytes + TailBytes; }

SDRuntimeLayout SDRuntime() { return decodeEmbedded<SDRuntimeLayout>(kSDRuntimeText); }

}  // namespace molv::contracts
