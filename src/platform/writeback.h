#pragma once

#include <cstdint>

#include "platform/file.h"

namespace molv::platform {

// Asks the system to start writing a range of the file to storage now, without waiting, so that
// the Sync of a large output that follows has little left to do and the writing overlaps the work
// that produces it. A request the system cannot take is dropped: Sync still does all the work and
// reports every failure.
void StartWriteback(File& file, std::uint64_t offset, std::uint64_t length);

}  // namespace molv::platform
