/*
 * POSIX implementation of File and of the path and folder functions. Every I/O call retries on
 * EINTR, splits a request larger than kMaxIO into steps, and turns any other failure into a
 * PathError that names the file. A method called on a closed File throws a SystemError with EBADF.
 * Absolute, Dir and Join clean paths lexically through clean. The durable renames flush the
 * destination folder after renameat2.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/internal/file_open.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace {

// Linux moves at most about 2 GiB per call; larger requests go in steps.
constexpr std::size_t kMaxIO = std::size_t{1} << 30;

int fdOf(File::Native handle) { return static_cast<int>(handle); }

// Built directly with EBADF, because no system call was made to report an error.
SystemError closedError(std::string_view op, const std::string& name) {
  return {std::string(op) + " " + name + ": file already closed", ErrorKind::Other, EBADF};
}

// The lexical cleaning of a slash-separated path: no repeated separators, no "." elements, ".."
// resolved where possible, no trailing separator.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where out can no longer be backtracked by ".."
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // A separator, or a "." element, is skipped one character at a time.
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Cuts back to the last separator: "a/b/.." becomes "a", and "/a/.." becomes "/" because the
      // scan stops at dotdot 1.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element but the first, and none is added after the root's
      // own slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // An empty result, as from "a/..", becomes ".".
  return out.empty() ? "." : out;
}

FileStatus statusOf(const struct stat& st) {
  FileStatus status;
  // Anything but a regular file, a folder or a link keeps FileType::Other.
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
  // Nanoseconds are cut down to whole milliseconds.
  status.ModifiedMillis =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return status;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // A handle this object already held is closed silently, and its close error is lost, before
    // the other's handle is taken.
    if (IsOpen()) ::close(fdOf(handle_));
    handle_ = std::exchange(other.handle_, kInvalid);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (IsOpen()) ::close(fdOf(handle_));
}

void File::Write(std::span<const std::byte> data) {
  if (!IsOpen()) throw closedError("write", name_);
  while (!data.empty()) {
    // write may take fewer bytes than asked; the loop moves past what it took and writes the rest.
    const ssize_t n = ::write(fdOf(handle_), data.data(), std::min(data.size(), kMaxIO));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PathError("write", name_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

std::size_t File::Read(std::span<std::byte> buffer) {
  if (!IsOpen()) throw closedError("read", name_);
  for (;;) {
    // Only one read is made: a short count is returned as it is, and only EINTR causes a retry.
    const ssize_t n = ::read(fdOf(handle_), buffer.data(), std::min(buffer.size(), kMaxIO));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw PathError("read", name_, errno);
  }
}

std::size_t File::ReadAt(std::span<std::byte> buffer, std::uint64_t offset) {
  if (!IsOpen()) throw closedError("read", name_);
  std::size_t done = 0;
  while (done < buffer.size()) {
    // pread leaves the current position alone, and each step reads at offset + done.
    const ssize_t n = ::pread(fdOf(handle_),
                              buffer.data() + done,
                              std::min(buffer.size() - done, kMaxIO),
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", name_, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::WriteAt(std::span<const std::byte> data, std::uint64_t offset) {
  if (!IsOpen()) throw closedError("write", name_);
  while (!data.empty()) {
    // Each step passes pwrite the offset moved forward by what the earlier steps wrote.
    const ssize_t n = ::pwrite(
        fdOf(handle_), data.data(), std::min(data.size(), kMaxIO), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PathError("write", name_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t File::Size() {
  if (!IsOpen()) throw closedError("stat", name_);
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) throw PathError("stat", name_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::Truncate(std::uint64_t length) {
  if (!IsOpen()) throw closedError("truncate", name_);
  while (::ftruncate(fdOf(handle_), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) throw PathError("truncate", name_, errno);
  }
}

void File::Sync() {
  if (!IsOpen()) throw closedError("sync", name_);
  if (::fsync(fdOf(handle_)) != 0) throw PathError("sync", name_, errno);
}

void File::Close() {
  if (!IsOpen()) throw closedError("close", name_);
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fdOf(std::exchange(handle_, kInvalid))) != 0) throw PathError("close", name_, errno);
}

namespace {

File openWith(const std::string& path, int flags) {
  CheckPathText("open", path);
  internal::BeforeOpen(path);
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    // The File takes ownership of the descriptor and uses the path as its name in error texts.
    if (fd >= 0) return {fd, path};
    if (errno != EINTR) throw PathError("open", path, errno);
  }
}

}  // namespace

File OpenRead(const std::string& path) { return openWith(path, 0); }

namespace internal {

File OpenReadAtOnce(const std::string& path, Links links) {
  // O_NONBLOCK stops the open of a FIFO with no writer from waiting; with Links::Refuse,
  // O_NOFOLLOW makes the open fail when the path itself is a link.
  File file = openWith(path, O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0));
  // Reads of what passes the caller's check wait as any file's do.
  if (::fcntl(static_cast<int>(file.NativeHandle()), F_SETFL, 0) != 0) {
    // On this throw, the File's destructor closes the descriptor.
    throw PathError("open", path, errno);
  }
  return file;
}

}  // namespace internal

// Reads of a regular file never wait for data, so the flag changes nothing for them.
File OpenReadNoWait(const std::string& path) { return openWith(path, O_NONBLOCK); }

FileStatus Stat(const File& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.NativeHandle()), &st) != 0) {
    throw PathError("stat", file.Name(), errno);
  }
  return statusOf(st);
}

FileStatus Lstat(const std::string& path) {
  CheckPathText("lstat", path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw PathError("lstat", path, errno);
  return statusOf(st);
}

FileStatus Stat(const std::string& path) {
  CheckPathText("stat", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw PathError("stat", path, errno);
  return statusOf(st);
}

std::vector<std::string> ListDir(const std::string& dir, std::size_t limit) {
  CheckPathText("opendir", dir);
  // closedir runs when d goes out of scope, also when a later step throws.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw PathError("opendir", dir, errno);
  std::vector<std::string> names;
  while (names.size() < limit) {
    // errno is reset before each readdir, because a null entry means either the end or an error,
    // and only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) throw PathError("readdir", dir, errno);
  // std::string compares its characters as unsigned char, which gives ascending byte order.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void renameDurably(const std::string& from, const std::string& to, unsigned flags) {
  // The two paths joined in one string serve both the path check and the error text.
  const std::string both = from + " " + to;
  CheckPathText("rename", both);
  // With flags 0 an existing to is replaced; RENAME_NOREPLACE makes the call fail with EEXIST
  // instead.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    throw PathError("rename", both, errno);
  }
  // The rename itself lives in the folder; without this it may be lost in a crash.
  const std::string folder = Dir(to);
  // O_DIRECTORY makes the open fail unless the folder really is a directory.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw PathError("open", folder, errno);
  // Wrapping the descriptor in File makes Sync and Close report failures under the folder's name,
  // and closes it if Sync throws.
  File dir(fd, folder);
  dir.Sync();
  dir.Close();
}

}  // namespace

void ReplaceFile(const std::string& from, const std::string& to) { renameDurably(from, to, 0); }

void MoveNoReplace(const std::string& from, const std::string& to) {
  renameDurably(from, to, RENAME_NOREPLACE);
}

void Remove(const std::string& path) {
  CheckPathText("remove", path);
  // unlink comes first; if it fails, rmdir is tried, which removes an empty directory.
  if (::unlink(path.c_str()) == 0) return;
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return;
  // unlink's answer tells more unless the path really was a directory.
  if (errno != ENOTDIR) err = errno;
  throw PathError("remove", path, err);
}

void MakeDirs(const std::string& path, std::uint32_t mode) {
  CheckPathText("mkdir", path);
  struct stat st {};
  // An existing directory counts as success; an existing file of any other kind is reported as
  // ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", path, ENOTDIR);
  }
  // Finds the last element while ignoring trailing slashes: for "a/b/c/", end is 5 and start is 4,
  // so the parent "a/b" is made first.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // A start of 1 means the parent is the root "/", and 0 means a bare name; neither one is made.
  if (start > 1) MakeDirs(path.substr(0, start - 1), mode);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Another process may have made it in between.
    if (isDirectory(path)) return;
    throw PathError("mkdir", path, err);
  }
}

bool IsAbsolute(std::string_view path) { return path.starts_with('/'); }

std::string Absolute(const std::string& path) {
  // An absolute path skips getcwd and is only cleaned.
  if (!path.empty() && path[0] == '/') return clean(path);
  // getcwd with a null buffer and size 0 allocates the buffer itself, and the unique_ptr frees it.
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) throw CallError("getwd", errno);
  return clean(std::string(cwd.get()) + "/" + path);
}

std::string Dir(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // The path was only slashes or nothing: "///" gives "/", and "" gives ".".
  if (end == 0) return path.empty() ? "." : "/";
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // The prefix keeps its trailing slash, which clean removes; "a" gives an empty prefix and so
  // ".", and "/a" gives "/".
  return clean(path.substr(0, start));
}

std::string Join(std::string_view dir, std::string_view name) {
  // An empty dir gives just the cleaned name; otherwise one slash joins the two parts and clean
  // merges any extra ones, so Join("a/", "/b") is "a/b".
  if (dir.empty()) return clean(name);
  std::string joined(dir);
  if (dir.back() != '/') joined += '/';
  joined += name;
  return clean(joined);
}

}  // namespace molv::platform
