#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file.h"

namespace molv::platform {

// Asks the system to start writing a range of the file to storage now, without waiting, so that
// the Sync of a large output that follows has little left to do and the writing overlaps the work
// that produces it. A request the system cannot take is dropped: Sync still does all the work and
// reports every failure.
void StartWriteback(File& file, std::uint64_t offset, std::uint64_t length);

// Direct writes go from the caller's memory to storage without passing through the system's file
// cache: on a disk the copy into the cache and its later writeback can cost twice the device's
// own write rate. They need this alignment of the memory, the length and the file position.
inline constexpr std::size_t kDirectAlign = 4096;

// Switches direct writing of an open file on or off; false when the system or the file system
// does not offer it (Windows: its handles are opened unbuffered or not, never switched).
bool SetDirectWrites(File& file, bool on);

// Writes data at the current position of a file switched to direct writes; the bytes written,
// fewer than data's when the system refused the rest (then the position may be unaligned). The
// refusal itself is not reported: the ordinary write that follows reports a real failure.
std::size_t WriteDirect(File& file, std::span<const std::byte> data);

// Writes a file front to back, handing it to storage window by window while it is written, so
// that the final flush does not start from gigabytes of unwritten pages. With direct set, blocks
// whose memory, length and position are aligned go straight to storage while the system allows;
// the first block that is not (a short last block) or that the system refuses ends direct writing,
// and it and the rest go the ordinary way, which reports any failure. Sync stays the caller's job.
class WritebackWriter {
 public:
  explicit WritebackWriter(File& file, bool direct = false)
      : file_(file), direct_(direct && SetDirectWrites(file, true)) {}
  WritebackWriter(const WritebackWriter&) = delete;
  WritebackWriter& operator=(const WritebackWriter&) = delete;
  ~WritebackWriter() { endDirect(); }

  void Write(std::span<const std::byte> data);

 private:
  static constexpr std::uint64_t kWindow = std::uint64_t{8} << 20;
  void endDirect() {
    if (direct_) SetDirectWrites(file_, false);
    direct_ = false;
  }

  File& file_;
  bool direct_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace molv::platform
