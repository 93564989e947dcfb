#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace molv::pipeline {

// A buffer handed from the producing thread to the consuming one.
struct Chunk {
  std::vector<std::uint8_t> Bytes;
  std::size_t Size = 0;
  bool Zero = false;  // every one of the Size bytes is 0, whether or not Bytes holds them
};

// Runs produce(chunk, i) for i = 0 .. count - 1 on a worker thread while consume(chunk, i) takes
// the chunk before it on the calling thread (which calls before(i) first, ahead of waiting),
// through two buffers of chunkBytes: decoding or reading overlaps hashing. The first failure on
// either side ends both and is thrown here, after the worker has stopped; a producer's failure
// reaches the consumer only after every chunk produced before it.
template <typename Before, typename Produce, typename Consume>
void Overlap(std::uint64_t count, std::size_t chunkBytes, Before before, Produce produce,
             Consume consume) {
  if (count == 0) return;
  std::array<Chunk, 2> chunks;
  for (Chunk& c : chunks) c.Bytes.resize(chunkBytes);
  std::array<bool, 2> full{false, false};
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::exception_ptr produced;

  std::thread worker([&] {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t slot = i % 2;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !full[slot]; });
        if (stop) return;
      }
      try {
        produce(chunks[slot], i);
      } catch (...) {
        std::lock_guard lock(mu);
        produced = std::current_exception();
        cv.notify_all();
        return;
      }
      std::lock_guard lock(mu);
      full[slot] = true;
      cv.notify_all();
    }
  });
  auto halt = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
    worker.join();
  };
  try {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t slot = i % 2;
      before(i);
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return full[slot] || produced; });
        if (!full[slot]) std::rethrow_exception(produced);
      }
      consume(chunks[slot], i);
      std::lock_guard lock(mu);
      full[slot] = false;
      cv.notify_all();
    }
  } catch (...) {
    halt();
    throw;
  }
  halt();
}

// True when all n bytes at p are 0.
bool AllZero(const std::uint8_t* p, std::size_t n);

}  // namespace molv::pipeline
