/*
 * Checks the kind of object at a path without following links, then hands it to the platform's
 * check of owner and access; EnsureDir first creates the directory when lstat reports it missing.
 */
#include "privatefile/file.h"

#include "core/error.h"
#include "privatefile/system.h"

namespace molv::privatefile {

void CheckFile(const std::string& path) {
  const platform::FileStatus status = platform::Lstat(path);
  if (status.Type != platform::FileType::Regular) throw Error("private regular file required");
  check(path, status);
}

void CheckDir(const std::string& path) {
  const platform::FileStatus status = platform::Lstat(path);
  if (status.Type != platform::FileType::Directory) throw Error("private directory required");
  check(path, status);
}

void EnsureDir(const std::string& path) {
  bool missing = false;
  try {
    platform::Lstat(path);
  } catch (const SystemError& e) {
    // Any other lstat failure, such as a parent that is not a directory, propagates unchanged and
    // nothing is created.
    if (e.Kind() != ErrorKind::NotFound) throw;
    missing = true;
  }
  if (missing) {
    // Parents get the ordinary permissions; only the directory itself is private.
    platform::MakeDirs(platform::Dir(path), 0755);
    makePrivateDir(path);
  }
  CheckDir(path);
}

}  // namespace molv::privatefile
