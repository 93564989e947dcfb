/*
 * Shared last steps of the runtime builders: buildRuntimeImage runs Prepare on the source, then
 * finishRuntimeImage reopens the output and checks the base tables and factory envelope. It then
 * moves an optional preload over the base's backup area, writes the target disk's tables, sets the
 * final length, rechecks the plan and hashes the result. A RemoveGuard deletes the output unless
 * every step succeeds. cardRanges gives where each artifact piece lands on the disk, and
 * holdsAreas and validPreload are checks the per-media plans share.
 */
#include "provisionmedia/internal/runtime_image.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/pipeline.h"
#include "platform/file.h"
#include "platform/image_file.h"
#include "platform/remove_guard.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/image.h"

namespace molv::provisionmedia::internal {
namespace {

// Copies move 4 MiB at a time; the last chunk is shorter.
constexpr std::size_t kCopyChunkBytes = 4194304;

bool holds(ReaderAt& r, std::uint64_t offset, std::span<const std::uint8_t> expected) {
  std::vector<std::uint8_t> actual(expected.size());
  // A read error counts as a mismatch, so callers throw their own text instead of the reader's.
  try {
    if (r.ReadAt(actual, offset) != actual.size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  return std::equal(actual.begin(), actual.end(), expected.begin());
}

// Copies the preload bundle into the output at offset. The output ends at end so far: zero chunks
// beyond it are left as holes for the final length to fill.
void copyPreload(const Context& ctx, const RuntimeLayout& layout, platform::File& out,
                 std::uint64_t offset, std::uint64_t end) {
  platform::File bundle = platform::OpenRead(layout.PreloadPath);
  const auto bytes = static_cast<std::uint64_t>(layout.PreloadBytes);
  platform::FileStatus status;
  try {
    status = platform::Stat(bundle);
  } catch (const Error&) {
    throw Error(std::string(layout.PreloadText));
  }
  if (status.Type != platform::FileType::Regular || status.Size != bytes) {
    throw Error(std::string(layout.PreloadText));
  }
  FileReaderAt file(bundle);
  contextReader r(ctx, file);
  std::vector<std::uint8_t> chunk(kCopyChunkBytes);
  for (std::uint64_t done = 0; done < bytes;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, bytes - done));
    const std::span<std::uint8_t> piece(chunk.data(), n);
    if (r.ReadAt(piece, done) != n)
      throw Error("read " + bundle.Name() + ": unexpected end of file");
    // Chunks starting before end are written even when zero because they overwrite the base's old
    // backup area; past end, zero chunks stay unwritten and read back as zeros once Truncate sets
    // the length.
    if (offset + done < end || !pipeline::AllZero(piece.data(), piece.size())) {
      out.WriteAt(std::as_bytes(piece), offset + done);
    }
    done += n;
  }
}

}  // namespace

bool holdsAreas(ReaderAt& r, std::int64_t imageBytes, const GPTAreas& areas) {
  return holds(r, 0, areas.Primary) &&
         holds(r, static_cast<std::uint64_t>(imageBytes - kBackupAreaBytes), areas.Backup);
}

void checkConfigVolume(ReaderAt& r, std::int64_t offset) {
  ReadConfigFAT(r, static_cast<std::uint64_t>(offset));
}

bool validPreload(std::int64_t applicationBytes) {
  // 0 means no preload; the cap is 16 GiB and sizes must be whole 512-byte sectors.
  constexpr std::int64_t kMaxApplicationBytes = std::int64_t{16} << 30;
  return applicationBytes >= 0 && applicationBytes <= kMaxApplicationBytes &&
         applicationBytes % 512 == 0;
}

std::vector<WriteRange> cardRanges(std::int64_t baseBytes, std::int64_t diskBytes,
                                   std::int64_t applicationBytes) {
  const std::int64_t imageBytes = baseBytes + applicationBytes;
  // Each range is artifact offset, disk offset, length. Example: base B, preload A, disk D, backup
  // area K: base [0, B-K) lands at 0, preload [B-K, B-K+A) at D-A-K, backup [B+A-K, B+A) at D-K.
  std::vector<WriteRange> ranges{{0, 0, baseBytes - kBackupAreaBytes}};
  if (applicationBytes > 0) {
    ranges.push_back({baseBytes - kBackupAreaBytes,
                      diskBytes - applicationBytes - kBackupAreaBytes,
                      applicationBytes});
  }
  ranges.push_back({imageBytes - kBackupAreaBytes, diskBytes - kBackupAreaBytes, kBackupAreaBytes});
  return ranges;
}

std::string buildRuntimeImage(const Context& ctx, const std::string& source,
                              const std::string& output, std::span<const std::uint8_t> config,
                              const Descriptor& descriptor, const RuntimeLayout& layout) {
  Prepare(ctx, source, output, config, descriptor);
  return finishRuntimeImage(ctx, output, descriptor, layout);
}

std::string finishRuntimeImage(const Context& ctx, const std::string& output,
                               const Descriptor& descriptor, const RuntimeLayout& layout) {
  platform::RemoveGuard guard(output);
  platform::File out = platform::OpenReadWrite(output);
  FileReaderAt r(out);

  const std::int64_t baseBytes = descriptor.ImageBytes;
  // Base tables are checked at the signed size before anything is written.
  if (!holdsAreas(r, baseBytes, layout.Base)) throw Error(std::string(layout.BaseText));
  layout.CheckFactory(r);

  const auto backupAt = static_cast<std::uint64_t>(baseBytes - kBackupAreaBytes);
  if (layout.PreloadBytes > 0) {
    copyPreload(ctx, layout, out, backupAt, static_cast<std::uint64_t>(baseBytes));
  }

  // Target tables replace the base's; the backup goes at the new end, right after any preload.
  out.WriteAt(std::as_bytes(std::span(layout.Target.Primary)), 0);
  out.WriteAt(std::as_bytes(std::span(layout.Target.Backup)),
              static_cast<std::uint64_t>(layout.ImageBytes - kBackupAreaBytes));
  out.Truncate(static_cast<std::uint64_t>(layout.ImageBytes));
  // Sync comes before the read-back by CheckPlan and the hash.
  out.Sync();

  layout.CheckPlan(r);
  std::string digest = HashImage(ctx, out);
  out.Close();
  guard.Commit();
  return digest;
}

}  // namespace molv::provisionmedia::internal
