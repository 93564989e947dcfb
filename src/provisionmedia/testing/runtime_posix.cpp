#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/encoding.h"
#include "crypto/sha256.h"
#include "platform/remove_guard.h"
#include "privatefile/file.h"
#include "provisionmedia/testing/process.h"
#include "provisionmedia/testing/runtime.h"

namespace molv::provisionmedia::internal {

std::string userSuffix() { return "-" + std::to_string(::geteuid()); }

std::string processId() { return std::to_string(::getpid()); }

namespace {

// The size and time of a file, or "-" when there is none.
std::string stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Holds an exclusive lock on a file for as long as it lives.
class fileLock {
 public:
  explicit fileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("open " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("lock " + path);
    }
  }
  ~fileLock() { ::close(fd_); }
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

SharedFile Shared(const std::string& name, const std::string& key,
                  const std::function<std::string(const std::string& path)>& make) {
  // The libraries whose code makes the artifacts: a rebuild of any of them makes entries again.
  const std::string libraries = MOLV_TESTING_LIBRARIES;
  std::string built;
  std::istringstream names(libraries);
  for (std::string library; std::getline(names, library, '|');) built += stamp(library) + "\n";

  const char* root = std::getenv("MOLV_TEST_CACHE");
  const std::filesystem::path folder =
      root && *root ? std::filesystem::path(root)
                    : std::filesystem::temp_directory_path() / ("molv-test-cache" + userSuffix());
  privatefile::EnsureDir(folder.string());
  // Builds and keys never meet: the name holds the digest of both.
  const std::string id =
      encoding::HexEncode(crypto::Sha256Sum(libraries + "\n" + key)).substr(0, 16);
  const std::string file = (folder / (name + "-" + id)).string();
  const std::string record = file + ".ready";
  fileLock lock(file + ".lock");

  std::string want = built;
  if (std::ifstream in(record); in) {
    std::string made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = built + stamp(file) + "\n";
    if (made.starts_with(head)) return {file, made.substr(head.size())};
  }
  std::filesystem::remove(record);
  std::filesystem::remove(file);
  platform::RemoveGuard guard(file);
  const std::string value = make(file);
  const std::string tmp = record + "." + processId() + ".tmp";
  {
    platform::RemoveGuard tmpGuard(tmp);
    platform::File out = privatefile::Create(tmp);
    out.Write(built + stamp(file) + "\n" + value);
    out.Close();
    std::filesystem::rename(tmp, record);
    tmpGuard.Commit();
  }
  guard.Commit();
  return {file, value};
}

}  // namespace molv::provisionmedia::internal
