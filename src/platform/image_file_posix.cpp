#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/image_file.h"
#include "platform/os_error.h"

namespace molv::platform {
namespace {

int fdOf(File& file) { return static_cast<int>(file.NativeHandle()); }

// lseek with SEEK_DATA or SEEK_HOLE; ENXIO means nothing of the asked kind lies behind offset.
std::uint64_t seekKind(File& file, std::uint64_t offset, int whence, bool orLength) {
  const off_t at = ::lseek(fdOf(file), static_cast<off_t>(offset), whence);
  if (at >= 0) return static_cast<std::uint64_t>(at);
  if (errno == ENXIO) return orLength ? file.Size() : offset;
  // File systems without hole support answer EINVAL; every byte then counts as data.
  if (errno == EINVAL || errno == EOPNOTSUPP) return whence == SEEK_DATA ? offset : file.Size();
  throw PathError("seek", file.Name(), errno);
}

}  // namespace

void MarkSparse(File&) {}

File OpenReadWrite(const std::string& path) {
  CheckPathText("open", path);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return {fd, path};
    if (errno != EINTR) throw PathError("open", path, errno);
  }
}

std::uint64_t NextData(File& file, std::uint64_t offset) {
  return seekKind(file, offset, SEEK_DATA, true);
}

std::uint64_t NextHole(File& file, std::uint64_t offset) {
  return seekKind(file, offset, SEEK_HOLE, true);
}

}  // namespace molv::platform
