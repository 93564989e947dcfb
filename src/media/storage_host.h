#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The Windows storage calls that card identification makes, behind one interface so that the
// rules above them run, and are tested, the same on every build. The Windows build forwards each
// call to the system; the Linux build answers from a table of simulated drives.
namespace molv::media {

// An open drive or volume, closed when the object goes.
class StorageDevice {
 public:
  virtual ~StorageDevice() = default;
  // DeviceIoControl with input (none when empty) and a reply buffer (none when empty). Returns the
  // length the system reported, which a faulty driver may make larger than the buffer. Throws the
  // system's failure.
  virtual std::size_t Control(std::uint32_t code, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> reply) = 0;
  // ReadFile and WriteFile at the current position: the count the system reported.
  virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
  virtual std::size_t Write(std::span<const std::uint8_t> data) = 0;
  // SetFilePointerEx from the start; the new position.
  virtual std::int64_t Seek(std::int64_t offset) = 0;
  // FlushFileBuffers.
  virtual void Flush() = 0;
  // Makes later reads come from the medium. A drive opened without buffering has no cache to drop,
  // so on Windows this does nothing.
  virtual void DropCache() = 0;
};

class StorageHost {
 public:
  virtual ~StorageHost() = default;
  // CreateFileW with OPEN_EXISTING.
  virtual std::unique_ptr<StorageDevice> Open(const std::string& path, std::uint32_t access,
                                              std::uint32_t share, std::uint32_t flags) = 0;
  // QueryDosDeviceW of name (every name when empty) into a buffer of units UTF-16 units: the
  // answer with its zero separators. A buffer too small throws SystemError with code
  // kInsufficientBuffer.
  virtual std::string DosDevices(const std::string& name, std::size_t units) = 0;
  // The bytes that the boot environment query reported into its 32-byte buffer; empty when it
  // failed.
  virtual std::vector<std::uint8_t> BootInformation() = 0;
  // Calls each with every volume name and its drive type, in the system's order.
  virtual void Volumes(
      const std::function<void(const std::string& name, unsigned driveType)>& each) = 0;
  // The name of the volume that holds path.
  virtual std::string PathVolume(const std::string& path) = 0;
  virtual std::string WindowsDirectory() = 0;
  // The running program's file.
  virtual std::string ExecutablePath() = 0;
};

// ERROR_INSUFFICIENT_BUFFER.
inline constexpr int kInsufficientBuffer = 122;

// The access, share and flag words of CreateFileW that the card writer opens with.
inline constexpr std::uint32_t kReadWriteAccess = 0xC0000000;  // GENERIC_READ | GENERIC_WRITE
inline constexpr std::uint32_t kShareReadWrite = 0x3;          // FILE_SHARE_READ | _WRITE
inline constexpr std::uint32_t kWriteThroughUnbuffered = 0xA0000000;
inline constexpr std::uint32_t kNoBuffering = 0x20000000;  // FILE_FLAG_NO_BUFFERING

// This computer's storage.
std::unique_ptr<StorageHost> SystemStorageHost();

}  // namespace molv::media
