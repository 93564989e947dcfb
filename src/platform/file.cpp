/*
 * File helpers shared by all platforms: a process-wide test hook run before each open for reading,
 * bounded reads to the end of a file, and an open of regular files only that checks the file's
 * kind before and after opening.
 */
#include "platform/file.h"

#include <algorithm>
#include <atomic>

#include "core/error.h"
#include "platform/internal/file_open.h"

namespace molv::platform {
namespace {

// Atomic, so setting the hook in one thread while another thread reads it is not a data race.
std::atomic<OpenHook> openHook{nullptr};

}  // namespace

namespace internal {

void BeforeOpen(const std::string& path) {
  if (const OpenHook hook = openHook.load()) hook(path);
}

}  // namespace internal

OpenHook SetOpenHookForTesting(OpenHook hook) { return openHook.exchange(hook); }

BoundedRead ReadBounded(File& file, std::size_t limit) {
  constexpr std::size_t kChunk = std::size_t{64} * 1024;
  BoundedRead result;
  // One byte past the limit tells an oversized input apart from one that fits exactly.
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t have = 0;
  // Example with limit 10: want is 11, so a 20-byte file stops after 11 bytes, OverLimit is set
  // and Data is cut back to 10.
  while (have < want) {
    const std::size_t step = std::min(kChunk, want - have);
    // The buffer grows first and the read fills its new tail; the final resize drops any part no
    // read filled.
    result.Data.resize(have + step);
    const std::size_t n =
        file.Read(std::as_writable_bytes(std::span(result.Data.data() + have, step)));
    if (n == 0) break;
    have += n;
  }
  result.Data.resize(have);
  if (have > limit) {
    result.OverLimit = true;
    result.Data.resize(limit);
  }
  return result;
}

File OpenRegular(const std::string& path, Links links) {
  const FileStatus named = links == Links::Refuse ? Lstat(path) : Stat(path);
  if (named.Type == FileType::Regular) {
    File file = internal::OpenReadAtOnce(path, links);
    // Checked again on the open file, because the path may have been replaced between the status
    // check and the open.
    if (Stat(file).Type == FileType::Regular) return file;
  }
  throw Error("open " + path + ": not a regular file");
}

BoundedRead ReadBounded(const std::string& path, std::size_t limit) {
  File file = OpenRead(path);
  BoundedRead result = ReadBounded(file, limit);
  // Closed explicitly so that a close failure throws instead of being dropped by the destructor.
  file.Close();
  return result;
}

}  // namespace molv::platform
