#include "platform/writeback.h"

#include <fcntl.h>

namespace molv::platform {

void StartWriteback(File& file, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  if (!file.IsOpen()) return;
  (void)::sync_file_range(static_cast<int>(file.NativeHandle()), static_cast<off_t>(offset),
                          static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

}  // namespace molv::platform
