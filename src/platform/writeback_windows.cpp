#include "platform/writeback.h"

namespace molv::platform {

// Windows writes dirty pages behind on its own and offers no ranged request; FlushFileBuffers in
// Sync does the rest.
void StartWriteback(File&, std::uint64_t, std::uint64_t) {}

}  // namespace molv::platform
