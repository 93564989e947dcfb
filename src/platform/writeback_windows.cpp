#include "platform/writeback.h"

namespace molv::platform {

// Windows writes dirty pages behind on its own and offers no ranged request; FlushFileBuffers in
// Sync does the rest.
void StartWriteback(File&, std::uint64_t, std::uint64_t) {}

bool SetDirectWrites(File&, bool) { return false; }

std::size_t WriteDirect(File&, std::span<const std::byte>) { return 0; }

}  // namespace molv::platform
