/*
 * Implements the POSIX side of the shared test files: a per-user cache folder, a blocking
 * exclusive lock on a lock file beside each entry, and the build-once logic of an entry.
 * SharedAcrossBuilds names the entry by name and a hash of key. sharedIn then takes the lock and
 * reuses the file while the first line of its record still matches the file's size and
 * modification time; otherwise it deletes both, calls make and publishes a new record. The lock is
 * held through all of that, so concurrent test processes build an entry once and the others wait
 * for it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/encoding.h"
#include "crypto/sha256.h"
#include "platform/remove_guard.h"
#include "privatefile/file.h"
#include "provisionmedia/testing/process.h"
#include "provisionmedia/testing/runtime.h"

namespace molv::provisionmedia::internal {

// The effective user id keeps each user's fallback folder apart, e.g. "molv-test-cache-1000".
std::string userSuffix() { return "-" + std::to_string(::geteuid()); }

std::string processId() { return std::to_string(::getpid()); }

FileLock::FileLock(const std::string& path)
    : handle_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (handle_ < 0) throw std::runtime_error("open " + path);
  // flock blocks until no other process holds the lock; a signal interrupting the wait is retried
  // rather than treated as failure.
  while (::flock(static_cast<int>(handle_), LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(static_cast<int>(handle_));
      throw std::runtime_error("lock " + path);
    }
  }
}

// Closing the descriptor releases the flock, so the lock lasts exactly as long as this object.
FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

namespace {

// The size and time of a file, or "-" when there is none.
std::string stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  // Nanoseconds are included so that a rewrite within the same second still changes the stamp.
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// The file entry of folder, found or made under its lock: its record holds the file's stamp,
// then what make returned.
SharedFile sharedIn(const std::filesystem::path& folder, const std::string& entry,
                    const std::function<std::string(const std::string& path)>& make) {
  privatefile::EnsureDir(folder.string());
  const std::string file = (folder / entry).string();
  const std::string record = file + ".ready";
  FileLock lock(file + ".lock");

  // The record is trusted only if its first line equals the file's current stamp, so a file that
  // was replaced or edited since is made again.
  if (std::ifstream in(record); in) {
    std::string made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = stamp(file) + "\n";
    if (made.starts_with(head)) return {file, made.substr(head.size())};
  }
  // Removing the record first means that an interrupted rebuild never leaves a record for a file
  // that is only partly written.
  std::filesystem::remove(record);
  std::filesystem::remove(file);
  platform::RemoveGuard guard(file);
  const std::string value = make(file);
  // The process id keeps temporary names apart, and the rename puts the complete record in place
  // in one step.
  const std::string tmp = record + "." + processId() + ".tmp";
  {
    platform::RemoveGuard tmpGuard(tmp);
    platform::File out = privatefile::Create(tmp);
    // The stamp is taken after make has run, so it describes the file as make left it.
    out.Write(stamp(file) + "\n" + value);
    out.Close();
    std::filesystem::rename(tmp, record);
    tmpGuard.Commit();
  }
  guard.Commit();
  return {file, value};
}

std::string entryName(const std::string& name, const std::string& key) {
  // Sixteen hex digits are the first 64 bits of the key's SHA-256.
  return name + "-" + encoding::HexEncode(crypto::Sha256Sum(key)).substr(0, 16);
}

// MOLV_TEST_CACHE (the test command names one folder for its run), else one under the system's
// temporary folder for this user.
std::filesystem::path sharedFolder() {
  const char* root = std::getenv("MOLV_TEST_CACHE");
  // An empty MOLV_TEST_CACHE counts as unset.
  return root && *root
             ? std::filesystem::path(root)
             : std::filesystem::temp_directory_path() / ("molv-test-cache" + userSuffix());
}

}  // namespace

SharedFile SharedAcrossBuilds(const std::string& name, const std::string& key,
                              const std::function<std::string(const std::string& path)>& make) {
  return sharedIn(sharedFolder(), entryName("any-build-" + name, key), make);
}

}  // namespace molv::provisionmedia::internal
