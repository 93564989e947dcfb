#include "provisionmedia/image.h"

#include <lzma.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/pipeline.h"
#include "crypto/file_hash.h"
#include "crypto/sha256.h"
#include "platform/image_file.h"
#include "platform/remove_guard.h"
#include "privatefile/file.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/xz_check.h"

namespace molv::provisionmedia {
namespace {

constexpr std::size_t kChunkBytes = 4194304;
constexpr std::size_t kSourceBufferBytes = 262144;
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{1} << 35;  // 32 GiB
// What the decoder's threads may hold together (dictionaries, block buffers): the base images'
// blocks are a few tens of MiB, so this runs about three blocks at once and keeps the whole
// preparation well under 200 MiB however long the image is.
constexpr std::uint64_t kThreadingMemory = 96 << 20;
constexpr std::uint32_t kMaxThreads = 8;

[[noreturn]] void truncatedOrCorrupt() { throw Error("compressed image is truncated or corrupt"); }

// The xz decoder over the source file, set to a single stream: anything behind the first
// stream's footer is an error. Block checks and the index are verified while it runs.
class xzDecoder {
 public:
  explicit xzDecoder(platform::File& source) : source_(source), input_(kSourceBufferBytes) {
    lzma_mt mt{};
    mt.flags = 0;
    mt.threads = std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    mt.memlimit_threading = kThreadingMemory;
    mt.memlimit_stop = UINT64_MAX;
    if (lzma_stream_decoder_mt(&strm_, &mt) != LZMA_OK) {
      throw Error("compressed image header is invalid");
    }
  }
  ~xzDecoder() { lzma_end(&strm_); }
  xzDecoder(const xzDecoder&) = delete;
  xzDecoder& operator=(const xzDecoder&) = delete;

  // Fills out completely; false when the stream ended first or the decoder failed. The decoder
  // may report the stream's end, or a fault it finds there, in the call that gives the last
  // bytes; that outcome is kept for AtCleanEnd.
  bool Fill(std::span<std::uint8_t> out) {
    strm_.next_out = out.data();
    strm_.avail_out = out.size();
    while (strm_.avail_out > 0) {
      if (outcome_ != LZMA_OK) return false;
      outcome_ = step();
    }
    return true;
  }

  // After the expected bytes: no further byte may follow, the stream must end cleanly, and
  // nothing may lie behind it in the file.
  bool AtCleanEnd() {
    std::uint8_t extra = 0;
    strm_.next_out = &extra;
    strm_.avail_out = 1;
    while (outcome_ == LZMA_OK && strm_.avail_out == 1) outcome_ = step();
    if (outcome_ != LZMA_STREAM_END || strm_.avail_out != 1 || strm_.avail_in != 0) return false;
    return source_.Read(std::as_writable_bytes(std::span(input_.data(), 1))) == 0;
  }

 private:
  lzma_ret step() {
    if (strm_.avail_in == 0 && !eof_) {
      const std::size_t n = source_.Read(std::as_writable_bytes(std::span(input_)));
      strm_.next_in = input_.data();
      strm_.avail_in = n;
      eof_ = n == 0;
    }
    return lzma_code(&strm_, eof_ ? LZMA_FINISH : LZMA_RUN);
  }

  platform::File& source_;
  std::vector<std::uint8_t> input_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool eof_ = false;
  lzma_ret outcome_ = LZMA_OK;
};

std::vector<std::uint8_t> readVolume(platform::File& file, std::int64_t offset) {
  FileReaderAt r(file);
  return ReadExactly(r, static_cast<std::uint64_t>(offset), kFATVolumeBytes);
}

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

std::string HashImage(const Context& ctx, platform::File& file) {
  crypto::Sha256 sha;
  crypto::HashFile(file, sha, [&] { ctx.Check(); });
  return encoding::HexEncode(sha.Final());
}

std::string Prepare(const Context& ctx, const std::string& source, const std::string& output,
                    std::span<const std::uint8_t> config, const Descriptor& descriptor) {
  descriptor.Validate();
  if (config.empty() || config.size() > kMaxConfigBytes) {
    throw Error("provisioning configuration exceeds bounds");
  }

  platform::File in = platform::OpenRead(source);
  std::uint64_t sourceBytes = 0;
  try {
    const platform::FileStatus status = platform::Stat(in);
    if (status.Type != platform::FileType::Regular || status.Size > kMaxSourceBytes) {
      throw Error("bounded regular compressed image required");
    }
    sourceBytes = status.Size;
  } catch (const std::exception&) {
    throw Error("bounded regular compressed image required");
  }

  {
    FileReaderAt r(in);
    CheckXZ(r, static_cast<std::int64_t>(sourceBytes), descriptor.ImageBytes);
  }

  // Its threads and buffers go as soon as the stream has ended, before the volume steps.
  std::optional<xzDecoder> decoder(std::in_place, in);

  platform::RemoveGuard guard;
  platform::File out = privatefile::Create(output);
  guard.Arm(output);
  platform::MarkSparse(out);

  const auto imageBytes = static_cast<std::uint64_t>(descriptor.ImageBytes);
  crypto::Sha256 sha;
  pipeline::Overlap((imageBytes + kChunkBytes - 1) / kChunkBytes,
                    kChunkBytes,
                    [&](std::uint64_t) { ctx.Check(); },
                    [&](pipeline::Chunk& c, std::uint64_t i) {
                      const std::uint64_t offset = i * kChunkBytes;
                      c.Size = static_cast<std::size_t>(
                          std::min<std::uint64_t>(kChunkBytes, imageBytes - offset));
                      bool filled = false;
                      try {
                        filled = decoder->Fill(std::span(c.Bytes.data(), c.Size));
                      } catch (const std::exception&) {
                        filled = false;
                      }
                      if (!filled) truncatedOrCorrupt();
                      c.Zero = pipeline::AllZero(c.Bytes.data(), c.Size);
                    },
                    [&](pipeline::Chunk& c, std::uint64_t i) {
                      const std::span data(c.Bytes.data(), c.Size);
                      sha.Update(data);
                      if (!c.Zero) out.WriteAt(std::as_bytes(data), i * kChunkBytes);
                    });

  bool clean = false;
  try {
    clean = decoder->AtCleanEnd();
  } catch (const std::exception&) {
    clean = false;
  }
  decoder.reset();
  if (!clean) {
    throw Error("compressed image exceeds its signed target or fails transport verification");
  }
  if (encoding::HexEncode(sha.Final()) != descriptor.ImageSHA256) {
    throw Error("decompressed image differs from its signed target");
  }

  out.Truncate(imageBytes);
  out.Sync();
  out.Close();
  out = platform::OpenReadWrite(output);

  {
    FileReaderAt r(out);
    CheckGPT(r, descriptor);
  }

  const std::vector<std::uint8_t> volume = readVolume(out, descriptor.OffsetBytes);
  if (get32(volume.data() + 28) != static_cast<std::uint64_t>(descriptor.OffsetBytes) / 512) {
    throw Error("FAT hidden-sector identity differs from signed layout");
  }
  {
    const std::vector<std::uint8_t> personal = PersonalizeFAT(volume, config);
    out.WriteAt(std::as_bytes(std::span(personal)),
                static_cast<std::uint64_t>(descriptor.OffsetBytes));
    out.Sync();
  }
  {
    const std::vector<std::uint8_t> again = readVolume(out, descriptor.OffsetBytes);
    bool same = false;
    try {
      same = std::ranges::equal(ReadConfigFAT(again), config);
    } catch (const Error&) {
      same = false;
    }
    if (!same) throw Error("independent FAT configuration readback failed");
  }

  std::string digest = HashImage(ctx, out);
  out.Close();
  guard.Commit();
  return digest;
}

}  // namespace molv::provisionmedia
