// Linux has no physical drives of the Windows kind; this build answers from a simulated table.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/error.h"
#include "media/card_queries.h"
#include "media/simulated_drives.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/process_args.h"

namespace molv::media {

namespace {

constexpr std::string_view kTableVariable = "MOLV_SIMULATED_DRIVES";
// The table file is read with a cap of 16 << 20 = 16777216 bytes; a larger file is refused, not
// truncated.
constexpr std::size_t kMaxTableBytes = 16 << 20;

constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;
constexpr int kInvalidFunction = 1;
constexpr int kSharingViolation = 32;
constexpr int kInvalidParameter = 87;
constexpr int kDeviceNotFunctioning = 31;

// The failure the system would give, with its own English text.
SystemError windowsFailure(std::string_view op, int code) {
  // Gives the known codes the system's own English text; any other code becomes "winapi error #N".
  // With an op, the text gets that prefix, e.g. op "open \\.\PhysicalDrive1" with code 32 gives
  // "open \\.\PhysicalDrive1: The process cannot access the file because it is being used by
  // another process.", of kind Other.
  static const std::map<int, std::string_view> kTexts{
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      {19, "The media is write protected."},
      {32, "The process cannot access the file because it is being used by another process."},
      {87, "The parameter is incorrect."},
      {21, "The device is not ready."},
      {31, "A device attached to the system is not functioning."},
      {122, "The data area passed to a system call is too small."},
  };
  const auto found = kTexts.find(code);
  std::string text =
      found != kTexts.end() ? std::string(found->second) : "winapi error #" + std::to_string(code);
  if (!op.empty()) text = std::string(op) + ": " + text;
  // Only file-not-found and access-denied get their own kinds; every other code is Other, and the
  // numeric code is kept either way.
  const ErrorKind kind = code == kFileNotFound   ? ErrorKind::NotFound
                         : code == kAccessDenied ? ErrorKind::Permission
                                                 : ErrorKind::Other;
  return {std::move(text), kind, code};
}

// Renders a control code as lower-case hex with no prefix or padding, e.g. 0x2d1400 gives
// "2d1400", which is the form of the table's replies and errors keys. Eight characters hold any
// 32-bit value.
std::string hexCode(std::uint32_t code) {
  char buffer[8];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, code, 16).ptr;
  return std::string(buffer, end);
}

// What one process did to the simulated drives: bytes written and volumes it holds locked.
struct simulatedState {
  // Bytes written through every device of this host; the media change trigger, the late-appearing
  // volumes and the host's state all count from it.
  std::int64_t written = 0;
  // Volume names locked by a handle that is still open; Write skips their extents.
  std::set<std::string> locked;
};

struct simulatedExtent {
  std::uint32_t disk = 0;
  std::int64_t offset = 0, length = 0;
};

// The extents of a volume's VOLUME_DISK_EXTENTS reply; a reply that does not parse has none.
std::vector<simulatedExtent> volumeExtents(const simulatedDevice& volume) {
  std::vector<simulatedExtent> extents;
  const auto reply = volume.replies.find(hexCode(kVolumeDiskExtents));
  if (reply == volume.replies.end()) return extents;
  const std::string b = encoding::Base64DecodeStrict(reply->second);
  // Reads n bytes at offset i as a little-endian unsigned number.
  const auto at = [&](std::size_t i, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k)
      v |= std::uint64_t{static_cast<std::uint8_t>(b[i + k])} << (8 * k);
    return v;
  };
  if (b.size() < 8) return extents;
  const std::uint64_t count = at(0, 4);
  // The reply is a 4-byte extent count, 4 padding bytes, then 24-byte entries: disk number (4
  // bytes plus 4 padding), offset (8), length (8). The loop stops at the count or at the first
  // entry that would run past the data, e.g. a count of 2 with 32 bytes yields one extent.
  for (std::uint64_t e = 0; e < count && 8 + 24 * (e + 1) <= b.size(); ++e) {
    const std::size_t base = static_cast<std::size_t>(8 + 24 * e);
    extents.push_back({static_cast<std::uint32_t>(at(base, 4)),
                       static_cast<std::int64_t>(at(base + 8, 8)),
                       static_cast<std::int64_t>(at(base + 16, 8))});
  }
  return extents;
}

// Parses the digits after the first 13 characters of the name, so "PhysicalDrive1" gives 1. A
// shorter name or one with no digits there gives 0.
std::uint32_t driveNumber(const simulatedDevice& drive) {
  std::uint32_t n = 0;
  const std::string_view name = drive.name;
  std::from_chars(
      name.data() + std::min(name.size(), std::size_t{13}), name.data() + name.size(), n);
  return n;
}

// One open drive or volume. It keeps references to the host's table and state, so the host must
// outlive every device it opens.
class simulatedDevicePort final : public StorageDevice {
 public:
  simulatedDevicePort(const simulatedDrives& table, const simulatedDevice& d, simulatedState& state,
                      bool isVolume, std::uint32_t access, std::uint32_t share, std::uint32_t flags)
      : table_(table),
        device_(d),
        state_(state),
        isVolume_(isVolume),
        unbuffered_((flags & kNoBuffering) != 0) {
    // Volumes, drives without a backing file and opens asking neither read nor write get no file;
    // Seek, Flush, DropCache and every transfer on them then fail with invalid function. Either
    // access bit alone opens the file for reading and writing.
    if (isVolume_ || device_.backingFile.empty() || (access & kReadWriteAccess) == 0) return;
    fd_ = ::open(device_.backingFile.c_str(), O_RDWR | O_CLOEXEC);
    // Failing to open the backing file is reported as a path error with errno, not as a Windows
    // code.
    if (fd_ < 0) throw platform::PathError("open", device_.backingFile, errno);
    // The whole disk opened with no sharing keeps every other opener out, in any process.
    if (share == 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      // The exclusive lock is held as long as fd_ stays open, so a second open with no sharing,
      // from this process or another, fails here with a sharing violation.
      throw windowsFailure("open \\\\.\\" + device_.name, kSharingViolation);
    }
    // Unbuffered transfers bypass the page cache as the Windows handle does, where the backing
    // file's system allows it; the others go through fd_.
    if (unbuffered_) direct_ = ::open(device_.backingFile.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
  }
  simulatedDevicePort(const simulatedDevicePort&) = delete;
  simulatedDevicePort& operator=(const simulatedDevicePort&) = delete;
  ~simulatedDevicePort() override {
    // Unlocking on close lets Write refuse raw writes into that volume's extents again.
    if (locked_) state_.locked.erase(device_.name);
    if (direct_ >= 0) ::close(direct_);
    if (fd_ >= 0) ::close(fd_);
  }

  std::size_t Control(std::uint32_t code, std::span<const std::uint8_t>,
                      std::span<std::uint8_t> reply) override {
    const std::string key = hexCode(code);
    // Configured errors are checked first, so they can make even the lock, dismount or eject fail.
    if (const auto e = device_.errors.find(key); e != device_.errors.end()) {
      throw windowsFailure("", e->second);
    }
    if (isVolume_ && code == kLockVolume) {
      // Locking a volume marked in use fails with access denied and records no lock.
      if (device_.inUse) throw windowsFailure("", kAccessDenied);
      locked_ = true;
      state_.locked.insert(device_.name);
      return 0;
    }
    // Dismounting a volume and ejecting a drive always succeed with an empty reply, even when the
    // table holds no reply for them.
    if ((isVolume_ && code == kDismountVolume) || (!isVolume_ && code == kEjectMedia)) return 0;
    const auto r = device_.replies.find(key);
    // A code with neither a reply nor an error fails with invalid function.
    if (r == device_.replies.end()) throw windowsFailure("", kInvalidFunction);
    std::string bytes = encoding::Base64DecodeStrict(r->second);
    // Once written reaches changeAfterBytes, the first byte of a 4-byte check-verify reply goes up
    // by one, so callers see the media change count move.
    if (code == kCheckVerify && device_.changeAfterBytes > 0 &&
        state_.written >= device_.changeAfterBytes && bytes.size() == 4) {
      bytes[0] = static_cast<char>(bytes[0] + 1);
    }
    // A faulty driver: the whole length is reported even when the buffer holds less.
    std::copy_n(bytes.begin(), std::min(bytes.size(), reply.size()), reply.begin());
    // Returns the full reply length even when fewer bytes were copied.
    return bytes.size();
  }

  std::size_t Read(std::span<std::uint8_t> buffer) override {
    checkTransfer(buffer.data(), buffer.size());
    const ssize_t n = transfer(::pread, buffer.data(), buffer.size(), position_);
    if (n < 0) throw windowsFailure("", kDeviceNotFunctioning);
    // Flips bit 0 of the configured byte only when this read covers it, e.g. flipByte 1000 read at
    // position 512 for 4096 bytes changes buffer[488].
    if (device_.flipByte && *device_.flipByte >= position_ && *device_.flipByte < position_ + n) {
      buffer[static_cast<std::size_t>(*device_.flipByte - position_)] ^= 1;
    }
    // A short read advances the position only by the bytes actually read.
    position_ += n;
    return static_cast<std::size_t>(n);
  }

  std::size_t Write(std::span<const std::uint8_t> data) override {
    checkTransfer(data.data(), data.size());
    const auto length = static_cast<std::int64_t>(data.size());
    // Windows refuses a raw write into a mounted volume that the writer has not locked.
    for (const simulatedDevice& v : table_.volumes) {
      // Locked volumes are skipped; only unlocked ones can block the write.
      if (state_.locked.contains(v.name)) continue;
      for (const simulatedExtent& e : volumeExtents(v)) {
        // The overlap test is half-open: an extent at offset 1048576 of length 1048576 blocks a
        // 4096-byte write at 2096640, but not one at 2097152.
        if (e.disk == driveNumber(device_) && position_ < e.offset + e.length &&
            e.offset < position_ + length) {
          throw windowsFailure("", kAccessDenied);
        }
      }
    }
    // All-zero chunks stay holes in the backing file; the content reads the same.
    if (!data.empty() && data[0] == 0 &&
        std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0) {
      // Punching a hole with the size kept makes the range read back as zeros without storing
      // them.
      if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, position_, length) != 0) {
        throw windowsFailure("", kDeviceNotFunctioning);
      }
    } else {
      // pwrite may store fewer bytes than asked, so the loop repeats until the whole chunk is
      // written; a zero or negative count fails.
      for (std::size_t put = 0; put < data.size();) {
        const ssize_t n = transfer(
            ::pwrite, data.data() + put, data.size() - put, position_ + static_cast<off_t>(put));
        if (n <= 0) throw windowsFailure("", kDeviceNotFunctioning);
        put += static_cast<std::size_t>(n);
      }
    }
    position_ += length;
    // Counted on both the hole and the write path, so the written-byte triggers see zero chunks
    // too.
    state_.written += length;
    return data.size();
  }

  std::int64_t Seek(std::int64_t offset) override {
    // Checked before the offset, so a handle with no file fails with invalid function even for a
    // negative offset.
    content();
    if (offset < 0) throw windowsFailure("", kInvalidParameter);
    position_ = offset;
    return position_;
  }

  void Flush() override {
    content();
    // A configured flush error wins over the real fsync.
    if (device_.flushError != 0) throw windowsFailure("", device_.flushError);
    if (::fsync(fd_) != 0) throw windowsFailure("", kDeviceNotFunctioning);
  }

  // The read-back must come from the backing file, not from pages this process just wrote.
  void DropCache() override {
    content();
    // fsync first writes the dirty pages back; POSIX_FADV_DONTNEED drops only clean pages, so
    // without it the just-written pages could stay cached.
    if (::fsync(fd_) != 0 || ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED) != 0) {
      throw windowsFailure("", kDeviceNotFunctioning);
    }
  }

 private:
  void content() const {
    if (fd_ < 0) throw windowsFailure("", kInvalidFunction);
  }
  // An unbuffered handle takes only sector-sized transfers from aligned buffers at sector
  // positions.
  void checkTransfer(const void* buffer, std::size_t n) const {
    content();
    // Requires a 4096-byte-aligned buffer, a length that is a multiple of 512 and a position on a
    // 512-byte boundary, e.g. 1024 bytes at 512 pass while 1000 bytes fail with invalid parameter.
    if (unbuffered_ && (reinterpret_cast<std::uintptr_t>(buffer) % 4096 != 0 || n % 512 != 0 ||
                        position_ % 512 != 0)) {
      throw windowsFailure("", kInvalidParameter);
    }
  }

  // pread or pwrite, unbuffered where the system takes the transfer so.
  template <typename Call, typename Byte>
  ssize_t transfer(Call call, Byte* data, std::size_t n, off_t at) const {
    if (direct_ >= 0) {
      const ssize_t done = call(direct_, data, n, at);
      // When the O_DIRECT descriptor rejects the transfer with EINVAL, it is retried through the
      // buffered descriptor; other failures are returned as they are.
      if (done >= 0 || errno != EINVAL) return done;
    }
    return call(fd_, data, n, at);
  }

  const simulatedDrives& table_;
  const simulatedDevice& device_;
  simulatedState& state_;
  bool isVolume_;
  bool unbuffered_;
  bool locked_ = false;
  int fd_ = -1;
  // -1 when the open was buffered or the O_DIRECT open failed; transfer then uses fd_ alone.
  int direct_ = -1;
  off_t position_ = 0;
};

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

class simulatedHost final : public StorageHost {
 public:
  explicit simulatedHost(std::optional<simulatedDrives> table) : table_(std::move(table)) {}

  std::unique_ptr<StorageDevice> Open(const std::string& path, std::uint32_t access,
                                      std::uint32_t share, std::uint32_t flags) override {
    const simulatedDevice* found = nullptr;
    bool isVolume = false;
    for (const auto& d : table().drives) {
      if (path == R"(\\.\)" + d.name) found = &d;
    }
    for (const auto& v : table().volumes) {
      if (path + "\\" == v.name) {
        found = &v;
        isVolume = true;
      }
    }
    // An unknown path fails as file-not-found; a found device fails with its configured openError
    // when that is not zero.
    const int code = found == nullptr ? kFileNotFound : found->openError;
    if (code != 0) throw windowsFailure("open " + path, code);
    return std::make_unique<simulatedDevicePort>(
        table(), *found, state_, isVolume, access, share, flags);
  }

  std::string DosDevices(const std::string& name, std::size_t units) override {
    std::string answer;
    if (name.empty()) {
      // The whole listing is the extra DOS names, then each drive's name, each ended by a NUL,
      // with one more NUL closing the list.
      for (const auto& n : table().dosNames) answer += n + '\0';
      for (const auto& d : table().drives) answer += d.name + '\0';
    } else {
      const auto& drives = table().drives;
      const auto d = std::find_if(
          drives.begin(), drives.end(), [&](const simulatedDevice& s) { return s.name == name; });
      if (d == drives.end()) throw windowsFailure("", kFileNotFound);
      // A named drive with an empty target answers only the closing NUL.
      if (!d->target.empty()) answer = d->target + '\0';
    }
    answer += '\0';
    // The names are ASCII, one UTF-16 unit per byte.
    if (answer.size() > units) throw windowsFailure("", kInsufficientBuffer);
    return answer;
  }

  std::vector<std::uint8_t> BootInformation() override {
    const std::string info = encoding::HexDecode(table().bootInformation);
    // An empty hex string gives an empty answer, the same as a failed query; more than 32 decoded
    // bytes are cut to the buffer's 32.
    return {info.begin(),
            info.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(info.size(), 32))};
  }

  void Volumes(
      const std::function<void(const std::string& name, unsigned driveType)>& each) override {
    for (const auto& v : table().volumes) {
      // A volume with appearsAfterBytes stays hidden until this host has written that many bytes.
      if (v.appearsAfterBytes == 0 || state_.written >= v.appearsAfterBytes)
        each(v.name, v.driveType);
    }
  }

  std::string PathVolume(const std::string& path) override {
    const simulatedDevice* found = nullptr;
    std::size_t longest = 0;
    for (const auto& v : table().volumes) {
      for (const auto& m : v.mountPoints) {
        // Picks the longest mount point that prefixes the path, ignoring case, or that equals the
        // path plus a trailing backslash, e.g. with "C:\" and "C:\mnt\" mounted, "c:\mnt\x" and
        // "C:\mnt" both resolve to the second.
        if (m.size() > longest &&
            (startsWithFolded(path, m) || ascii::EqualsIgnoreCase(path + "\\", m))) {
          found = &v;
          longest = m.size();
        }
      }
    }
    if (found == nullptr) throw windowsFailure("GetVolumePathNameW " + path, kFileNotFound);
    return found->name;
  }

  std::string WindowsDirectory() override {
    return named(table().windowsDirectory, "GetWindowsDirectoryW");
  }
  std::string ExecutablePath() override { return named(table().executable, "GetModuleFileNameW"); }

 private:
  static std::string named(const std::string& path, std::string_view op) {
    // An empty table entry fails as file-not-found under the system call's name.
    if (path.empty()) throw windowsFailure(op, kFileNotFound);
    return path;
  }

  // Without the variable there is nothing to answer; the first query says so.
  const simulatedDrives& table() const {
    // A host built without a table throws from every call that reads it, not only the first.
    if (!table_) {
      throw Error("no drives: this build simulates them from the table that " +
                  std::string(kTableVariable) + " names");
    }
    return *table_;
  }

  std::optional<simulatedDrives> table_;
  simulatedState state_;
};

std::optional<simulatedDrives> readTable() {
  const std::optional<std::string> path = platform::Getenv(kTableVariable);
  // An unset variable is not an error here; the host is still made and its queries fail later.
  if (!path) return std::nullopt;
  try {
    const platform::BoundedRead read = platform::ReadBounded(*path, kMaxTableBytes);
    if (read.OverLimit) throw Error("file too large");
    simulatedDrives table;
    json::DecodeStrict(read.Data, table);
    return table;
  } catch (const Error&) {
    // Any failure reading or decoding the file is rethrown naming the table's path.
    throw Wrap("read simulated drives " + *path);
  }
}

}  // namespace

std::unique_ptr<StorageHost> SimulatedStorageHost(simulatedDrives table) {
  // A host given its table directly never needs the environment variable.
  return std::make_unique<simulatedHost>(std::move(table));
}

std::unique_ptr<StorageHost> SystemStorageHost() {
  // Reads the variable and the table each time it is called.
  return std::make_unique<simulatedHost>(readTable());
}

}  // namespace molv::media
