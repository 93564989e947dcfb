#pragma once

#include <cstdint>
#include <string>

namespace molv::provisionmedia::internal {

// What the name of this user's folder under the system's temporary folder ends with: where users
// share that folder, their folders must not meet.
std::string userSuffix();

// This process's id, which keeps the temporary files of concurrent test processes apart.
std::string processId();

// Holds an exclusive lock on the file at path (made when there is none) for as long as it lives,
// so that of the test processes that need one artifact, one makes it and the others wait for it.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_;
};

}  // namespace molv::provisionmedia::internal
