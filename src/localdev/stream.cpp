#include "localdev/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace molv::localdev {

namespace {

// Large enough that a block's bookkeeping never matters, small enough that the last one's unused
// rest does not either.
constexpr std::size_t kBlockBytes = 1 << 20;
// The blocks of a ring: the writer runs this far ahead of its slowest reader at most.
constexpr std::size_t kRingBlocks = 8;
// Readers are woken once this much more is there, not for every small piece.
constexpr std::size_t kPublishBytes = 256 << 10;
constexpr std::size_t kGone = std::numeric_limits<std::size_t>::max();

}  // namespace

sharedBytes::sharedBytes(std::size_t readers) : readers_(readers, 0) {}

char* sharedBytes::block(std::size_t at) const {
  const std::size_t n = at / kBlockBytes;
  return blocks_[readers_.empty() ? n : n % kRingBlocks].get();
}

std::span<char> sharedBytes::Room() {
  if (aborted_) throw streamAborted{};
  const std::size_t used = size_ % kBlockBytes;
  if (used == 0) {
    const std::size_t n = size_ / kBlockBytes;
    if (readers_.empty() || blocks_.size() < kRingBlocks) {
      // Left untouched until written, so a block costs memory only as it fills.
      auto fresh = std::make_unique_for_overwrite<char[]>(kBlockBytes);
      std::lock_guard lock(mu_);
      blocks_.push_back(std::move(fresh));
    } else {
      // The readers may be waiting for what is not yet published.
      publish(false);
      const std::size_t freed = (n - kRingBlocks + 1) * kBlockBytes;
      std::unique_lock lock(mu_);
      space_.wait(lock, [&] {
        return aborted_ || std::all_of(readers_.begin(), readers_.end(), [&](std::size_t at) {
                 return at >= freed;
               });
      });
      if (aborted_) throw streamAborted{};
    }
  }
  return {block(size_) + used, kBlockBytes - used};
}

void sharedBytes::Commit(std::size_t n) {
  size_ += n;
  if (size_ - published_ >= kPublishBytes) publish(false);
}

void sharedBytes::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> room = Room();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    Commit(n);
  }
}

void sharedBytes::Close() { publish(true); }

void sharedBytes::publish(bool closing) {
  {
    std::lock_guard lock(mu_);
    published_ = size_;
    closed_ = closed_ || closing;
  }
  data_.notify_all();
}

void sharedBytes::Abort() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  data_.notify_all();
  space_.notify_all();
}

std::string_view sharedBytes::Wait(std::size_t at, std::size_t reader) {
  std::unique_lock lock(mu_);
  if (!readers_.empty()) {
    const bool crossed = at / kBlockBytes != readers_[reader] / kBlockBytes;
    readers_[reader] = at;
    if (crossed) space_.notify_one();
  }
  data_.wait(lock, [&] { return aborted_ || closed_ || published_ > at; });
  if (aborted_) throw streamAborted{};
  if (published_ <= at) return {};
  const std::size_t used = at % kBlockBytes;
  return {block(at) + used, std::min(published_ - at, kBlockBytes - used)};
}

void sharedBytes::Leave(std::size_t reader) {
  {
    std::lock_guard lock(mu_);
    readers_[reader] = kGone;
  }
  space_.notify_one();
}

std::size_t sharedBytes::Published() const {
  std::lock_guard lock(mu_);
  return published_;
}

std::string sharedBytes::String() {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::string_view piece = Wait(at);
    if (piece.empty()) return out;
    out += piece;
    at += piece.size();
  }
}

}  // namespace molv::localdev
