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

// Writes a file front to back, handing it to storage window by window while it is written, so
// that the final flush does not start from gigabytes of unwritten pages.
class WritebackWriter {
 public:
  explicit WritebackWriter(File& file) : file_(file) {}
  void Write(std::span<const std::byte> data) {
    file_.Write(data);
    written_ += data.size();
    if (written_ - started_ >= kWindow) {
      StartWriteback(file_, started_, written_ - started_);
      started_ = written_;
    }
  }

 private:
  static constexpr std::uint64_t kWindow = std::uint64_t{8} << 20;
  File& file_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace molv::platform
