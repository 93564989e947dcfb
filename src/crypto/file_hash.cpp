#include "crypto/file_hash.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/link.h"

namespace molv::crypto {
namespace {

// Reads of 4 MiB keep system-call overhead out of the way of SHA-256, and a second thread reads
// ahead so that the hash never waits for the disk or the page cache.
constexpr std::size_t kBlock = 4 << 20;
constexpr std::size_t kBuffers = 3;

platform::File openRegular(const std::string& path) {
  platform::File file;
  try {
    file = platform::OpenRead(path);
  } catch (const SystemError&) {
    // Some systems refuse to open a folder for reading at all.
    bool regular = true;
    try {
      regular = platform::Lstat(path).Type == platform::FileType::Regular;
    } catch (const Error&) {
    }
    if (!regular) throw Error("regular image file required");
    throw;
  }
  try {
    if (platform::Stat(file).Type != platform::FileType::Regular) {
      throw Error("regular image file required");
    }
  } catch (const SystemError&) {
    throw Error("regular image file required");
  }
  return file;
}

}  // namespace

FileHashResult fileHash(const std::string& path) {
  platform::File file = openRegular(path);

  struct Slot {
    std::vector<std::byte> data = std::vector<std::byte>(kBlock);
    std::size_t size = 0;
    bool full = false;
  };
  std::vector<Slot> slots(kBuffers);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // the reader has read its last block
  bool stop = false;      // the hasher wants no more
  std::exception_ptr readError;

  std::thread reader([&] {
    std::size_t next = 0;
    try {
      for (;;) {
        Slot& slot = slots[next];
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return !slot.full || stop; });
          if (stop) return;
        }
        std::size_t n = 0;
        while (n < kBlock) {
          std::size_t got = file.Read(std::span(slot.data).subspan(n));
          if (got == 0) break;
          n += got;
        }
        {
          std::lock_guard lock(mu);
          slot.size = n;
          slot.full = n > 0;
          if (n < kBlock) finished = true;
        }
        cv.notify_all();
        if (n < kBlock) return;
        next = (next + 1) % kBuffers;
      }
    } catch (...) {
      std::lock_guard lock(mu);
      readError = std::current_exception();
      finished = true;
      cv.notify_all();
    }
  });

  Sha256 hash;
  FileHashResult result;
  std::size_t next = 0;
  for (;;) {
    Slot& slot = slots[next];
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return slot.full || finished; });
      if (!slot.full) break;
    }
    hash.Update(std::span(reinterpret_cast<const std::uint8_t*>(slot.data.data()), slot.size));
    result.Bytes += slot.size;
    const bool last = slot.size < kBlock;
    {
      std::lock_guard lock(mu);
      slot.full = false;
    }
    cv.notify_all();
    if (last) break;
    next = (next + 1) % kBuffers;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  reader.join();
  result.Error = readError;
  result.Hex = encoding::HexEncode(hash.Final());
  return result;
}

}  // namespace molv::crypto
