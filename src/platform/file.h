#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molv::platform {

// An open file that the object owns and closes. Every failure throws SystemError with the
// conventional text "<op> <name>: <system text>" (for example "read /x/a.img: is a directory").
class File {
 public:
  // The system's handle: a descriptor on POSIX, a HANDLE on Windows.
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  File() = default;
  // Takes ownership of handle; name is what error texts and Name() show.
  File(Native handle, std::string name) noexcept : handle_(handle), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes silently; a caller that must know whether the data reached the system calls Close.
  ~File();

  bool IsOpen() const noexcept { return handle_ != kInvalid; }
  const std::string& Name() const noexcept { return name_; }
  Native NativeHandle() const noexcept { return handle_; }

  // Writes all of data at the current position, or throws.
  void Write(std::span<const std::byte> data);
  void Write(std::string_view data) { Write(std::as_bytes(std::span(data.data(), data.size()))); }
  // Reads up to buffer.size() bytes at the current position; 0 means the end of the file.
  std::size_t Read(std::span<std::byte> buffer);
  // Fills buffer from offset; it returns fewer bytes only at the end of the file. The current
  // position is not part of the contract.
  std::size_t ReadAt(std::span<std::byte> buffer, std::uint64_t offset);
  // Writes all of data at offset; writing past the end leaves a hole where the system can.
  void WriteAt(std::span<const std::byte> data, std::uint64_t offset);
  std::uint64_t Size();
  // Sets the file's length, cutting it or extending it with zeros.
  void Truncate(std::uint64_t length);
  // Flushes the file's data to stable storage.
  void Sync();
  // Closes the file and reports the system's failure; the handle is gone either way.
  void Close();

 private:
  Native handle_ = kInvalid;
  std::string name_;
};

// Opens an existing file for reading.
File OpenRead(const std::string& path);

// Whether a link at the path itself is followed.
enum class Links { Follow, Refuse };

// Opens path for reading only when it names a regular file: its kind is checked before it is
// opened and again on the open file, so that what is checked is what is read. Nothing else is
// opened or waited on: a pipe (whose opening would wait for a writer), a device, a socket, a
// folder, and with Links::Refuse a link, fail at once with "open <path>: not a regular file".
File OpenRegular(const std::string& path, Links links);

// Opens an existing file for reading as OpenRead does, but never waits: a FIFO without a writer
// opens at once, and a read of anything but a regular file through it fails or ends instead of
// waiting for data (POSIX; on Windows it is OpenRead). For a path whose kind was checked just
// before, so that a special file put there since cannot hold the caller.
File OpenReadNoWait(const std::string& path);

// Lets a test put something else at a path between a caller's look at it and its opening: while
// a hook is set, every open for reading (OpenRead, OpenReadNoWait, OpenRegular) calls it first
// with the path. Returns the hook it replaces; nullptr clears it.
using OpenHook = void (*)(const std::string& path);
OpenHook SetOpenHookForTesting(OpenHook hook);

// What ReadBounded found: at most limit bytes, and whether the file held more.
struct BoundedRead {
  std::string Data;
  bool OverLimit = false;
};

// Reads from the current position to the end, but never more than limit + 1 bytes, so that an
// oversized input is noticed without being read whole. Callers refuse OverLimit with their own
// text.
BoundedRead ReadBounded(File& file, std::size_t limit);
BoundedRead ReadBounded(const std::string& path, std::size_t limit);

enum class FileType { Regular, Directory, Symlink, Other };

struct FileStatus {
  FileType Type = FileType::Other;
  std::uint64_t Size = 0;
  // POSIX only, 0 on Windows: the owner's user ID and the permission bits (mode & 07777).
  std::uint32_t Owner = 0;
  std::uint32_t Mode = 0;
  // When the file's data last changed, in Unix milliseconds.
  std::int64_t ModifiedMillis = 0;
};

// The status of an open file (of what it names, links followed when it was opened), so that what
// is checked is what is read. On Windows anything but a disk file is FileType::Other.
FileStatus Stat(const File& file);

// The status of path itself: a link is reported as a link, not followed. On Windows every reparse
// point (symbolic link, junction) counts as a link.
FileStatus Lstat(const std::string& path);

// The status of what path names, links followed.
FileStatus Stat(const std::string& path);

// Renames from over to, replacing an existing to, and makes the rename durable: on POSIX the folder
// of to is flushed afterwards; on Windows the move is written through. Flushing the file's own data
// first is the caller's job.
void ReplaceFile(const std::string& from, const std::string& to);

// Renames from to to, durably as ReplaceFile does, for a volume without hard links. An existing to
// is never replaced: the call fails with the system's error (kind Exists).
void MoveNoReplace(const std::string& from, const std::string& to);

// The names in a folder (without "." and ".."), in ascending byte order. With a limit, no more
// than that many are read: the first ones the system lists.
std::vector<std::string> ListDir(const std::string& dir,
                                 std::size_t limit = static_cast<std::size_t>(-1));

// Removes a file or an empty directory.
void Remove(const std::string& path);

// Creates path and every missing parent with mode (POSIX; narrowed by the umask; Windows gives
// them the default inherited security). Existing directories are fine; an existing file is not.
void MakeDirs(const std::string& path, std::uint32_t mode);

// The absolute, cleaned form of path, a relative path taken from the working directory.
std::string Absolute(const std::string& path);

// Whether path names the same place from every working directory: "/..." on POSIX; "C:\...",
// "C:/..." or "\\server\share..." on Windows.
bool IsAbsolute(std::string_view path);

// dir and name joined by the system's separator ("\\" on Windows, "/" elsewhere), cleaned.
std::string Join(std::string_view dir, std::string_view name);

// The folder that holds path's last element, cleaned ("." for a bare name); trailing separators
// do not make an element, so Dir("a/b/") is "a".
std::string Dir(std::string_view path);

}  // namespace molv::platform
