#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/error.h"
#include "platform/os_error.h"
#include "privatefile/access.h"
#include "privatefile/file.h"
#include "privatefile/system.h"

namespace molv::privatefile {

void check(const std::string& /*path*/, const platform::FileStatus& status) {
  const Owner owner = status.Owner == ::geteuid() ? Owner::User : Owner::Other;
  // The mode is an access list of three entries: the owner's, which is the user's once the owner
  // check has passed, and those of the group and of everyone else, which must grant nothing.
  std::array<AccessEntry, 3> entries{};
  std::size_t count = 0;
  entries[count++] = AccessEntry{true, true, Account::User};
  if (status.Mode & 070) entries[count++] = AccessEntry{true, true, Account::Other};
  if (status.Mode & 007) entries[count++] = AccessEntry{true, true, Account::Other};
  if (auto failure = accessFailure(owner, AccessList::Entries, std::span(entries.data(), count))) {
    throw Error(std::string(*failure));
  }
}

void makePrivateDir(const std::string& path) {
  platform::CheckPathText("mkdir", path);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw platform::PathError("mkdir", path, errno);
  }
}

platform::File Create(const std::string& path) {
  platform::CheckPathText("open", path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw platform::PathError("open", path, errno);
  platform::File file(fd, path);
  // The umask may have narrowed the mode; the owner keeps exactly read and write.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    file = platform::File();
    ::unlink(path.c_str());
    throw platform::PathError("chmod", path, err);
  }
  return file;
}

}  // namespace molv::privatefile
