#include "crypto/file_hash.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/pipeline.h"
#include "platform/image_file.h"

namespace molv::crypto {
namespace {

// Reads of 4 MiB keep system-call overhead out of the way of SHA-256.
constexpr std::size_t kChunkBytes = 4 << 20;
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
  std::uint64_t dataAt = 0;
  pipeline::Overlap(
      (length + kChunkBytes - 1) / kChunkBytes,
      kChunkBytes,
      [](std::uint64_t) {},
      [&](pipeline::Chunk& c, std::uint64_t i) {
        if (beforeChunk) beforeChunk();
        const std::uint64_t offset = i * kChunkBytes;
        c.Size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, length - offset));
        if (dataAt < offset) dataAt = platform::NextData(file, offset);
        c.Zero = dataAt >= offset + c.Size;
        if (c.Zero) return;
        if (file.ReadAt(std::as_writable_bytes(std::span(c.Bytes.data(), c.Size)), offset) !=
            c.Size) {
          shortFile(file);
        }
      },
      [&](pipeline::Chunk& c, std::uint64_t) {
        // A hole costs neither a read nor a fill.
        if (c.Zero) {
          sha.UpdateZeros(c.Size);
        } else {
          sha.Update(std::span(c.Bytes.data(), c.Size));
        }
      });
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
