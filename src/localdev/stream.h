#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bytes that one thread appends while others read them behind it.
namespace molv::localdev {

// What a reader or the writer of a stream that was abandoned gets: the reason is elsewhere.
struct streamAborted {};

// An in-memory byte stream written by one thread and read by others as it grows. The bytes lie in
// blocks that never move, so readers read them where they are, without a copy and without the
// lock; they see what the writer has published, which it does every so often and at the end.
// Kept whole, or, with a fixed set of readers, in a ring of blocks that the writer fills again
// once every reader has read past them: memory then stays the same however long the stream, and
// the blocks are touched for the first time only once.
class sharedBytes {
 public:
  // Keeps every block.
  sharedBytes() = default;
  // A ring of blocks for readers numbered 0 to readers - 1.
  explicit sharedBytes(std::size_t readers);
  sharedBytes(const sharedBytes&) = delete;
  sharedBytes& operator=(const sharedBytes&) = delete;

  // The writer's side, one thread.
  // The free rest of the last block, or a block free for writing: never empty. Waits for the
  // readers in a ring. Throws streamAborted once the stream was abandoned.
  std::span<char> Room();
  // n bytes of Room were written.
  void Commit(std::size_t n);
  void Append(std::string_view bytes);
  // Everything written so far.
  std::size_t Size() const { return size_; }
  // Publishes the rest and ends the stream.
  void Close();

  // Ends the stream for everyone: its readers and its writer get streamAborted. Any thread.
  void Abort();

  // The readers' side. The published bytes from at on that lie in one block, after waiting for
  // some; empty once the stream has ended at at. In a ring, reader is done with all before at.
  // Throws streamAborted.
  std::string_view Wait(std::size_t at, std::size_t reader = 0);
  // In a ring: reader reads no more.
  void Leave(std::size_t reader);
  // What the writer has published so far, without waiting.
  std::size_t Published() const;
  // The whole stream, once it has ended; not for a ring.
  std::string String();

 private:
  void publish(bool closing);
  char* block(std::size_t at) const;

  mutable std::mutex mu_;
  std::condition_variable data_;
  std::condition_variable space_;
  // Guarded by mu_ for the readers; the writer reads them without it.
  std::vector<std::unique_ptr<char[]>> blocks_;
  // Each ring reader's position: the writer may fill what lies before all of them.
  std::vector<std::size_t> readers_;
  std::size_t published_ = 0;
  bool closed_ = false;
  std::atomic<bool> aborted_ = false;
  // The writer's own.
  std::size_t size_ = 0;
};

}  // namespace molv::localdev
