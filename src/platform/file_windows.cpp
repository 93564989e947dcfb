/*
 * Implements the platform file layer on Win32. File keeps a HANDLE as File::Native; each of its
 * read, write, size, truncate, sync and close calls first checks that the handle is open, then
 * raises SystemError built from GetLastError, the operation name and the path. Path functions pass
 * UTF-8 text through widePath, which checks it with CheckPathText before converting to UTF-16.
 * Path arithmetic treats both slash kinds as separators, finds a drive letter or server-share
 * prefix with volumeLength, and normalises results with clean, which emits backslashes.
 */
#include <windows.h>
// The Windows header defines ReplaceFile as a macro for ReplaceFileA or ReplaceFileW.
#undef ReplaceFile

#include <algorithm>
#include <string>

#include "platform/file.h"
#include "platform/internal/file_open.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::platform {

namespace {

// ReadFile and WriteFile count in DWORDs.
constexpr std::size_t kMaxIO = std::size_t{1} << 30;

// Turns the stored native value back into the HANDLE it was made from.
HANDLE handleOf(File::Native native) { return reinterpret_cast<HANDLE>(native); }

// Must run right after the failing Win32 call, before anything else can change the thread's last
// error.
SystemError lastError(std::string_view op, std::string_view path) {
  return PathError(op, path, static_cast<int>(GetLastError()));
}

// Used when a File without a handle is called; no system call is made, and the error carries
// ERROR_INVALID_HANDLE with kind Other.
SystemError closedError(std::string_view op, const std::string& name) {
  return SystemError(std::string(op) + " " + name + ": file already closed",
                     ErrorKind::Other,
                     ERROR_INVALID_HANDLE);
}

// The path is checked under the caller's operation name, so a refused path reports the call it was
// meant for.
std::wstring widePath(std::string_view op, const std::string& path) {
  CheckPathText(op, path);
  return Widen(path);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The length of a leading "C:" or "\\server\share".
std::size_t volumeLength(std::string_view path) {
  // A letter and a colon count as a 2-character volume, whether or not a separator follows.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // Two separators then a name start a share: for "//srv/data/x" the server ends at index 5 and
  // the share at 10, so 10 is returned.
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    std::size_t i = 2;
    while (i < path.size() && !isSeparator(path[i])) ++i;  // server
    // A server with nothing after its separator, as in "//srv/", is not a volume and gives 0.
    if (i + 1 < path.size()) {
      ++i;
      while (i < path.size() && !isSeparator(path[i])) ++i;  // share
      return i;
    }
  }
  return 0;
}

// The lexical cleaning of a Windows path: backslashes only, no repeated separators, no "."
// elements, ".." resolved where possible.
std::string clean(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  const std::string prefix(path.substr(0, volume));
  path = path.substr(volume);
  // A bare volume is returned as given, so "C:" does not gain a root; an empty path becomes ".".
  if (path.empty()) return prefix.empty() ? "." : prefix;
  const bool rooted = isSeparator(path[0]);
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  // Output up to dotdot cannot be removed by "..": it is the root backslash, or the leading ".."
  // elements of a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('\\');
    r = 1;
    dotdot = 1;
  }
  // Example: "a//b/./c/.." emits "a", "\b", "\c", then ".." pops back to "a\b".
  while (r < n) {
    // Separators and lone "." elements are skipped without output.
    if (isSeparator(path[r]) || (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1])))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      // Pops the last element back to its preceding backslash, or back to dotdot when it is the
      // first removable element.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        // Above the root ".." is dropped; in a relative path with nothing left to cancel it is
        // kept and added to the fixed part.
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element except the first, and never a second one right after
      // the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSeparator(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return prefix + out;
}

// An attribute read that fails counts as not a directory.
bool isDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Splits the 64-bit offset into the low and high DWORDs that a positioned ReadFile or WriteFile
// takes.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

std::int64_t unixMillis(const FILETIME& time) {
  // FILETIME counts 100 ns from 1601; Unix time starts 11,644,473,600 s later.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  // Subtracts 11,644,473,600 s as 116,444,736,000,000,000 ticks, then divides by 10,000 ticks per
  // millisecond, truncating toward zero.
  return (ticks - 116444736000000000LL) / 10000;
}

}  // namespace

// The source is left holding kInvalid, so its destructor and IsOpen treat it as closed.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), name_(std::move(other.name_)) {}

// Closes any handle already held before taking the other's; self-assignment changes nothing.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) CloseHandle(handleOf(handle_));
    handle_ = std::exchange(other.handle_, kInvalid);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (IsOpen()) CloseHandle(handleOf(handle_));
}

// Loops because each call is capped at kMaxIO and may write fewer bytes than asked; data advances
// by what was written.
void File::Write(std::span<const std::byte> data) {
  if (!IsOpen()) throw closedError("write", name_);
  while (!data.empty()) {
    DWORD written = 0;
    const auto step = static_cast<DWORD>(std::min(data.size(), kMaxIO));
    if (!WriteFile(handleOf(handle_), data.data(), step, &written, nullptr)) {
      throw lastError("write", name_);
    }
    data = data.subspan(written);
  }
}

// A single ReadFile, so a short count is normal; 0 means the end of the data.
std::size_t File::Read(std::span<std::byte> buffer) {
  if (!IsOpen()) throw closedError("read", name_);
  DWORD got = 0;
  const auto step = static_cast<DWORD>(std::min(buffer.size(), kMaxIO));
  if (!ReadFile(handleOf(handle_), buffer.data(), step, &got, nullptr)) {
    const DWORD err = GetLastError();
    // A pipe whose writer has gone is at its end, not broken.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    throw PathError("read", name_, static_cast<int>(err));
  }
  return got;
}

// Repeats until the buffer is full or the end is reached, so a short count happens only at the
// end; each step gives its own offset in an OVERLAPPED.
std::size_t File::ReadAt(std::span<std::byte> buffer, std::uint64_t offset) {
  if (!IsOpen()) throw closedError("read", name_);
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED overlapped = at(offset + done);
    DWORD got = 0;
    const auto step = static_cast<DWORD>(std::min(buffer.size() - done, kMaxIO));
    if (!ReadFile(handleOf(handle_), buffer.data() + done, step, &got, &overlapped)) {
      const DWORD err = GetLastError();
      // A positioned read at or past the end reports ERROR_HANDLE_EOF, which ends the loop with
      // what was gathered.
      if (err == ERROR_HANDLE_EOF) break;
      throw PathError("read", name_, static_cast<int>(err));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// offset advances by each partial write, so the next step continues where the last one ended.
void File::WriteAt(std::span<const std::byte> data, std::uint64_t offset) {
  if (!IsOpen()) throw closedError("write", name_);
  while (!data.empty()) {
    OVERLAPPED overlapped = at(offset);
    DWORD written = 0;
    const auto step = static_cast<DWORD>(std::min(data.size(), kMaxIO));
    if (!WriteFile(handleOf(handle_), data.data(), step, &written, &overlapped)) {
      throw lastError("write", name_);
    }
    data = data.subspan(written);
    offset += written;
  }
}

std::uint64_t File::Size() {
  if (!IsOpen()) throw closedError("stat", name_);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(handle_), &size)) throw lastError("stat", name_);
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Setting the end of file grows the file as well as shrinking it.
void File::Truncate(std::uint64_t length) {
  if (!IsOpen()) throw closedError("truncate", name_);
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(handleOf(handle_), FileEndOfFileInfo, &info, sizeof info)) {
    throw lastError("truncate", name_);
  }
}

void File::Sync() {
  if (!IsOpen()) throw closedError("sync", name_);
  if (!FlushFileBuffers(handleOf(handle_))) throw lastError("sync", name_);
}

// The handle is taken out before CloseHandle, so even a failed close leaves the File closed, and a
// second Close reports "file already closed".
void File::Close() {
  if (!IsOpen()) throw closedError("close", name_);
  if (!CloseHandle(handleOf(std::exchange(handle_, kInvalid)))) throw lastError("close", name_);
}

namespace internal {

// Opening a file never waits for a writer here; a link opened as itself shows as one.
File OpenReadAtOnce(const std::string& path, Links links) {
  const std::wstring wide = widePath("open", path);
  BeforeOpen(path);
  // With Refuse, FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target.
  const DWORD flags = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL;
  // Shared read and write access lets other handles keep the file open for writing while this one
  // reads.
  HANDLE handle = CreateFileW(wide.c_str(),
                              GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr,
                              OPEN_EXISTING,
                              flags,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw lastError("open", path);
  return File(reinterpret_cast<File::Native>(handle), path);
}

}  // namespace internal

File OpenRead(const std::string& path) { return internal::OpenReadAtOnce(path, Links::Follow); }

// Opening a pipe or device here does not wait for another side.
File OpenReadNoWait(const std::string& path) { return OpenRead(path); }

FileStatus Stat(const File& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  FileStatus status;
  // Only disk files are inspected; a pipe or character device gets the default FileStatus without
  // an error.
  if (GetFileType(reinterpret_cast<HANDLE>(file.NativeHandle())) != FILE_TYPE_DISK) return status;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file.NativeHandle()), &info))
    throw lastError("stat", file.Name());
  // The reparse bit is tested first, so a link to a folder reports Symlink.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    status.Type = FileType::Symlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    status.Type = FileType::Directory;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    status.Type = FileType::Other;
  } else {
    status.Type = FileType::Regular;
  }
  status.Size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.ModifiedMillis = unixMillis(info.ftLastWriteTime);
  return status;
}

FileStatus Lstat(const std::string& path) {
  const std::wstring wide = widePath("GetFileAttributesEx", path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // A failure is reported under the Win32 call's name, not as "lstat".
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    throw lastError("GetFileAttributesEx", path);
  }
  FileStatus status;
  const DWORD attributes = data.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    status.Type = FileType::Symlink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    status.Type = FileType::Directory;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    status.Type = FileType::Other;
  } else {
    status.Type = FileType::Regular;
  }
  status.Size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status.ModifiedMillis = unixMillis(data.ftLastWriteTime);
  return status;
}

FileStatus Stat(const std::string& path) {
  const std::wstring wide = widePath("stat", path);
  // No access rights are needed to read attributes; backup semantics let a folder be opened.
  HANDLE handle = CreateFileW(wide.c_str(),
                              0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
  // The temporary File takes ownership of the handle, so the handle is closed after the status is
  // read; without FILE_FLAG_OPEN_REPARSE_POINT, the status is the link target's.
  if (handle == INVALID_HANDLE_VALUE) throw lastError("stat", path);
  return Stat(File(reinterpret_cast<File::Native>(handle), path));
}

std::vector<std::string> ListDir(const std::string& dir, std::size_t limit) {
  // The pattern "\*" matches every entry in dir.
  const std::wstring pattern = widePath("FindFirstFile", dir) + L"\\*";
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) throw lastError("FindFirstFile", dir);
  std::vector<std::string> names;
  // The code stays ERROR_NO_MORE_FILES unless FindNextFileW fails, so stopping at the limit or
  // after the last entry is not an error.
  DWORD code = ERROR_NO_MORE_FILES;
  for (;;) {
    std::string name = Narrow(found.cFileName);
    // "." and ".." are dropped and do not count toward limit.
    if (name != "." && name != "..") names.push_back(std::move(name));
    // The limit is tested after each name is kept, and the loop stops once that many are held.
    if (names.size() >= limit) break;
    if (!FindNextFileW(find, &found)) {
      code = GetLastError();
      break;
    }
  }
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) {
    // FindClose can change the last error, so the saved code is restored before lastError reads
    // it.
    SetLastError(code);
    throw lastError("FindNextFile", dir);
  }
  // Names are sorted after reading, so with a limit the result is whichever names the system
  // listed first, in sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void moveFile(const std::string& from, const std::string& to, DWORD flags) {
  // Both paths are checked and reported as one string, "from to", the message shape used for
  // two-path calls.
  const std::string both = from + " " + to;
  CheckPathText("rename", both);
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move has been flushed to disk.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), flags | MOVEFILE_WRITE_THROUGH)) {
    throw lastError("rename", both);
  }
}

}  // namespace

// MOVEFILE_REPLACE_EXISTING lets the move overwrite an existing target.
void ReplaceFile(const std::string& from, const std::string& to) {
  moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
void MoveNoReplace(const std::string& from, const std::string& to) { moveFile(from, to, 0); }

void Remove(const std::string& path) {
  const std::wstring wide = widePath("remove", path);
  // Tries deleting a file first, then removing a folder; the file-delete error is kept unless the
  // path is a folder.
  if (DeleteFileW(wide.c_str())) return;
  DWORD err = GetLastError();
  if (RemoveDirectoryW(wide.c_str())) return;
  // RemoveDirectory's answer tells more only when the path really is a directory.
  if (isDirectory(wide)) err = GetLastError();
  throw PathError("remove", path, static_cast<int>(err));
}

// The mode argument is not used here.
void MakeDirs(const std::string& path, std::uint32_t /*mode*/) {
  const std::wstring wide = widePath("mkdir", path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // An existing folder ends the call; anything else at the path fails with ERROR_DIRECTORY.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return;
    throw PathError("mkdir", path, ERROR_DIRECTORY);
  }
  // Trailing separators are skipped, so in "a\b\" the last element is "b".
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  // The parent is made first only when it reaches past the volume and its root: for "C:\x\y",
  // start is 5 > 3 and "C:\x" is made; for "C:\x", start is 3, so no parent is made.
  if (start > 1 + volumeLength(path)) MakeDirs(path.substr(0, start - 1), 0);
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    // Another process may have made it in between.
    if (isDirectory(wide)) return;
    throw PathError("mkdir", path, static_cast<int>(err));
  }
}

// "C:x" has a volume but no separator after it, so it is relative to that drive's current folder;
// "//srv/share" is absolute.
bool IsAbsolute(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  // A path rooted without a volume, such as "/x", has volume 0 and so returns false.
  if (volume == 0) return false;
  // A share is absolute by itself; a drive letter needs its root after it.
  return path[1] != ':' || (path.size() > volume && isSeparator(path[volume]));
}

std::string Absolute(const std::string& path) {
  // An empty path is treated as ".", the current directory.
  const std::wstring wide = widePath("GetFullPathName", path.empty() ? std::string(".") : path);
  // The first call returns the needed size including the terminator; the loop retries if the
  // answer grows between calls.
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  for (;;) {
    if (size == 0) throw lastError("GetFullPathName", path);
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (n == 0) throw lastError("GetFullPathName", path);
    // On success n excludes the terminator and is below size; a value of at least size is the new
    // required size.
    if (n < size) {
      full.resize(n);
      // The result is cleaned, so separators become backslashes and any "." and ".." left are
      // resolved.
      return clean(Narrow(full));
    }
    size = n;
  }
}

std::string Dir(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  std::size_t end = path.size();
  while (end > volume && isSeparator(path[end - 1])) --end;
  // Nothing lies beyond the volume: "C:\" gives "C:\", "C:" gives "C:", and "" gives ".".
  if (end == volume) return clean(path);
  std::size_t start = end;
  while (start > volume && !isSeparator(path[start - 1])) --start;
  // Keeps everything up to the separator before the last element, then cleans: "a\b\" gives "a\",
  // cleaned to "a"; "a" gives "", cleaned to ".".
  return clean(path.substr(0, start));
}

std::string Join(std::string_view dir, std::string_view name) {
  // An empty dir gives only the cleaned name.
  if (dir.empty()) return clean(name);
  std::string joined(dir);
  // A separator is added only when dir lacks one; clean then resolves "..", so "a" + "..\b" gives
  // "b".
  if (!isSeparator(dir.back())) joined += '\\';
  joined += name;
  return clean(joined);
}

}  // namespace molv::platform
