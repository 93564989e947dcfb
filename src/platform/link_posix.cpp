#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/link.h"
#include "platform/os_error.h"

namespace molv::platform {

void Link(const std::string& existing, const std::string& newPath) {
  const std::string both = existing + " " + newPath;
  CheckPathText("link", both);
  if (::link(existing.c_str(), newPath.c_str()) != 0) throw PathError("link", both, errno);
}

FileStatus Stat(const File& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.NativeHandle()), &st) != 0) {
    throw PathError("stat", file.Name(), errno);
  }
  FileStatus status;
  if (S_ISREG(st.st_mode)) {
    status.Type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.Type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    status.Type = FileType::Symlink;
  }
  status.Size = static_cast<std::uint64_t>(st.st_size);
  status.Owner = st.st_uid;
  status.Mode = st.st_mode & 07777;
  return status;
}

}  // namespace molv::platform
