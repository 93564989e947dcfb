/*
 * Gives the Windows build the same process id and file lock helpers as the POSIX one. The lock is
 * exclusive, covers the whole file and is held by an open handle, and SharedAcrossBuilds refuses
 * every call.
 */
#include <process.h>
#include <windows.h>

#include <stdexcept>

#include "platform/utf16_windows.h"
#include "provisionmedia/testing/process.h"
#include "provisionmedia/testing/runtime.h"

namespace molv::provisionmedia::internal {

// The temporary folder is the user's own.
std::string userSuffix() { return ""; }

std::string processId() { return std::to_string(::_getpid()); }

FileLock::FileLock(const std::string& path) {
  const HANDLE h = ::CreateFileW(platform::Widen(path).c_str(),
                                 GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr,
                                 OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("open " + path);
  // With the offset zeroed and both length halves at MAXDWORD, the lock covers every byte the file
  // could have.
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY this call waits until the lock is free.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    ::CloseHandle(h);
    throw std::runtime_error("lock " + path);
  }
  // The handle is kept as an integer, and the destructor casts it back; closing it releases the
  // lock.
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// The tests that share full-size artifacts run on the Linux host only.
SharedFile SharedAcrossBuilds(const std::string&, const std::string&,
                              const std::function<std::string(const std::string&)>&) {
  throw std::runtime_error("no shared test files on Windows");
}

}  // namespace molv::provisionmedia::internal
