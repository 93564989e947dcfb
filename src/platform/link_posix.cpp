/*
 * Hard links and file identities on POSIX: link for a second name, and device and inode from lstat
 * by name or fstat by descriptor.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal/link.h"
#include "platform/link.h"
#include "platform/os_error.h"

namespace molv::platform::internal {

void linkNative(const std::string& existing, const std::string& newPath) {
  // The two paths joined by a space are checked in one call and named together in any error.
  const std::string both = existing + " " + newPath;
  CheckPathText("link", both);
  if (::link(existing.c_str(), newPath.c_str()) != 0) throw PathError("link", both, errno);
}

}  // namespace molv::platform::internal

namespace molv::platform {

FileIdentity IdentityOf(const std::string& path) {
  CheckPathText("lstat", path);
  struct stat st {};
  // lstat describes a symbolic link itself rather than its target.
  if (::lstat(path.c_str(), &st) != 0) throw PathError("lstat", path, errno);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileIdentity IdentityOf(const File& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.NativeHandle()), &st) != 0) {
    throw PathError("fstat", file.Name(), errno);
  }
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace molv::platform
