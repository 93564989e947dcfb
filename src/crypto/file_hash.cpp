#include "crypto/file_hash.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "platform/image_file.h"

namespace molv::crypto {
namespace {

// Each chunk is read and hashed on one thread: the copy out of the system's file cache costs less
// than handing the chunk to another core, and 256 KiB stays in the core's cache from the read to
// the hash.
constexpr std::size_t kChunkBytes = 256 << 10;
constexpr std::size_t kTailBytes = 64 << 10;

[[noreturn]] void shortFile(const platform::File& file) {
  throw Error("read " + file.Name() + ": unexpected end of file");
}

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

std::uint64_t HashFile(platform::File& file, Sha256& sha,
                       const std::function<void()>& beforeChunk) {
  const std::uint64_t length = file.Size();
  std::vector<std::byte> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, length)));
  // The data extent [dataAt, holeAt) at or after the chunk, asked of the system once per extent.
  std::uint64_t dataAt = 0;
  std::uint64_t holeAt = 0;
  for (std::uint64_t offset = 0; offset < length;) {
    if (beforeChunk) beforeChunk();
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, length - offset));
    if (offset >= holeAt) {
      dataAt = platform::NextData(file, offset);
      holeAt = dataAt < length ? platform::NextHole(file, dataAt) : length;
    }
    if (dataAt >= offset + size) {
      // A hole costs neither a read nor a fill.
      sha.UpdateZeros(size);
    } else {
      const std::span chunk(buffer.data(), size);
      if (file.ReadAt(chunk, offset) != size) shortFile(file);
      sha.Update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), size));
    }
    offset += size;
  }
  // A cut that fell inside a trailing hole was never read; the length shows it.
  if (file.Size() < length) shortFile(file);
  return length;
}

FileHashResult fileHash(const std::string& path) {
  platform::File file = openRegular(path);
  FileHashResult result;
  try {
    Sha256 sha;
    std::uint64_t bytes = HashFile(file, sha, {});
    std::vector<std::byte> tail(kTailBytes);
    while (const std::size_t n = file.ReadAt(tail, bytes)) {
      sha.Update(std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), n));
      bytes += n;
    }
    result.Hex = encoding::HexEncode(sha.Final());
    result.Bytes = bytes;
  } catch (const Error&) {
    result.Error = std::current_exception();
  }
  return result;
}

}  // namespace molv::crypto
