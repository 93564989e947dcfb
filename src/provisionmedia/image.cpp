/*
 * Turns a signed, xz-compressed base image into a personalized disk image. The source must be a
 * regular file of at most 32 GiB, and its compressed layout is checked against the signed size
 * before decoding. Decoded pieces are hashed and written to a sparse output, then length and
 * digest are compared with the descriptor. Next the GPT is checked, and the FAT volume at the
 * signed offset is identity-checked, personalized, written and read back independently. Only then
 * is the whole output hashed and the remove guard committed.
 */
#include "provisionmedia/image.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/file_hash.h"
#include "crypto/sha256.h"
#include "platform/image_file.h"
#include "platform/remove_guard.h"
#include "privatefile/file.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/internal/little_endian.h"
#include "provisionmedia/internal/xz_blocks.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/xz_check.h"

namespace molv::provisionmedia {
namespace {

using internal::get32;
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{1} << 35;  // 32 GiB

std::vector<std::uint8_t> readVolume(platform::File& file, std::int64_t offset) {
  FileReaderAt r(file);
  return ReadExactly(r, static_cast<std::uint64_t>(offset), kFATVolumeBytes);
}

}  // namespace

// ctx.Check runs through the callback during hashing, so a long hash can be stopped.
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

  // The cache checked its entry just before; whatever was put there since is opened without
  // waiting and refused by its kind below.
  platform::File in = platform::OpenReadNoWait(source);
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

  internal::XZLayout layout;
  {
    FileReaderAt r(in);
    layout = internal::CheckedXZ(r, static_cast<std::int64_t>(sourceBytes), descriptor.ImageBytes);
  }

  // Its threads and buffers go as soon as the stream has ended, before the volume steps.
  std::optional<internal::BlockDecoder> decoder;
  try {
    decoder.emplace(in, std::move(layout));
  } catch (const std::exception&) {
    throw Error("compressed image header is invalid");
  }

  platform::RemoveGuard guard;
  platform::File out = privatefile::Create(output);
  guard.Arm(output);
  platform::MarkSparse(out);

  const auto imageBytes = static_cast<std::uint64_t>(descriptor.ImageBytes);
  crypto::Sha256 sha;
  std::uint64_t offset = 0;
  internal::Piece piece;
  for (;;) {
    ctx.Check();
    if (!decoder->Next(piece)) break;
    // A piece without data stands for a zero run: it is hashed but not written, leaving a hole in
    // the sparse output.
    if (piece.Data == nullptr) {
      sha.UpdateZeros(piece.Size);
    } else {
      const std::span data(piece.Data, piece.Size);
      sha.Update(data);
      out.WriteAt(std::as_bytes(data), offset);
    }
    offset += piece.Size;
  }
  // CleanEnd is read before the decoder is released.
  const bool clean = decoder->CleanEnd() && offset == imageBytes;
  decoder.reset();
  if (!clean) {
    throw Error("compressed image exceeds its signed target or fails transport verification");
  }
  if (encoding::HexEncode(sha.Final()) != descriptor.ImageSHA256) {
    throw Error("decompressed image differs from its signed target");
  }

  // Truncating also sets the full length when the image ends in an unwritten zero run.
  out.Truncate(imageBytes);
  out.Sync();
  out.Close();
  out = platform::OpenReadWrite(output);

  {
    FileReaderAt r(out);
    CheckGPT(r, descriptor);
  }

  const std::vector<std::uint8_t> volume = readVolume(out, descriptor.OffsetBytes);
  // Offset 28 must hold the partition's start sector; an offset of 1 MiB requires 2048.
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
      // Only an Error thrown by the readback becomes this failure; other exceptions propagate.
      same = std::ranges::equal(ReadConfigFAT(again), config);
    } catch (const Error&) {
      same = false;
    }
    if (!same) throw Error("independent FAT configuration readback failed");
  }

  // The digest covers the image as personalized, and Commit comes only after it.
  std::string digest = HashImage(ctx, out);
  out.Close();
  guard.Commit();
  return digest;
}

}  // namespace molv::provisionmedia
