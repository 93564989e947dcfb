/*
 * POSIX versions of the writeback calls: sync_file_range for ranged writeback, the O_DIRECT status
 * flag switched through fcntl, and a write loop for direct blocks; the first two do nothing when
 * their macro is absent.
 */
#include "platform/writeback.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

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

bool SetDirectWrites(File& file, bool on) {
#ifdef O_DIRECT
  if (!file.IsOpen()) return false;
  const int fd = static_cast<int>(file.NativeHandle());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // The other status flags are kept as they were; only O_DIRECT is added or cleared.
  return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
#else
  (void)file;
  (void)on;
  return false;
#endif
}

std::size_t WriteDirect(File& file, std::span<const std::byte> data) {
  const int fd = static_cast<int>(file.NativeHandle());
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
    // A partial write that ends off the alignment leaves the position unaligned, so the loop stops
    // there and the caller finishes the block without direct writing.
    if (done % kDirectAlign != 0) break;
  }
  return done;
}

}  // namespace molv::platform
