/*
 * Sends each block straight to storage while direct writing holds, and otherwise through the file
 * cache, asking for writeback whenever the cached bytes since started_ reach kWindow.
 */
#include "platform/writeback.h"

#include <cstdint>

namespace molv::platform {

void WritebackWriter::Write(std::span<const std::byte> data) {
  if (direct_) {
    const bool aligned = reinterpret_cast<std::uintptr_t>(data.data()) % kDirectAlign == 0 &&
                         data.size() % kDirectAlign == 0 && written_ % kDirectAlign == 0;
    const std::size_t n = aligned ? WriteDirect(file_, data) : 0;
    written_ += n;
    started_ = written_;  // nothing of it waits in the file cache
    if (n == data.size()) return;
    // Once one block falls back, direct writing stays off for every later block.
    endDirect();
    data = data.subspan(n);
  }
  file_.Write(data);
  written_ += data.size();
  if (written_ - started_ >= kWindow) {
    StartWriteback(file_, started_, written_ - started_);
    started_ = written_;
  }
}

}  // namespace molv::platform
