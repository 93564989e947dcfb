/*
 * Implements the image-file services with Windows calls: the sparse flag through FSCTL_SET_SPARSE,
 * an open that lets others read but not write, and hole search through
 * FSCTL_QUERY_ALLOCATED_RANGES. NextData and NextHole both clamp to the current size and then ask
 * allocatedFrom for the first allocated range from offset, reading their answer from its start or
 * its end.
 */
#include <windows.h>
#include <winioctl.h>

#include <string>

#include "platform/image_file.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::platform {
namespace {

HANDLE handleOf(File& file) { return reinterpret_cast<HANDLE>(file.NativeHandle()); }

SystemError lastError(std::string_view op, const std::string& name) {
  return PathError(op, name, static_cast<int>(GetLastError()));
}

// The first allocated range at or after offset, as [start, end); false when none follows.
bool allocatedFrom(File& file, std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
                   std::uint64_t& end) {
  FILE_ALLOCATED_RANGE_BUFFER query{};
  query.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
  // The query covers offset up to the file's end; both callers return early when offset is at or
  // past length, so this subtraction does not wrap.
  query.Length.QuadPart = static_cast<LONGLONG>(length - offset);
  FILE_ALLOCATED_RANGE_BUFFER range{};
  DWORD returned = 0;
  // The output has room for one range only, so ERROR_MORE_DATA just means more ranges follow and
  // the first is still filled in. Any other failure counts the whole rest as data, so NextData
  // answers offset and NextHole answers length.
  if (!DeviceIoControl(handleOf(file),
                       FSCTL_QUERY_ALLOCATED_RANGES,
                       &query,
                       sizeof query,
                       &range,
                       sizeof range,
                       &returned,
                       nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    start = offset;
    end = length;
    return true;
  }
  // Fewer bytes than one range means no allocated range lies in the queried span.
  if (returned < sizeof range) return false;
  start = static_cast<std::uint64_t>(range.FileOffset.QuadPart);
  end = start + static_cast<std::uint64_t>(range.Length.QuadPart);
  // A range that began before offset is clipped to it, so offset 4096 and a range [0, 65536) give
  // [4096, 65536).
  if (start < offset) start = offset;
  return true;
}

}  // namespace

void MarkSparse(File& file) {
  DWORD returned = 0;
  if (!DeviceIoControl(
          handleOf(file), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    throw lastError("FSCTL_SET_SPARSE", file.Name());
  }
}

File OpenReadWrite(const std::string& path) {
  CheckPathText("open", path);
  const std::wstring wide = Widen(path);
  HANDLE handle = CreateFileW(wide.c_str(),
                              GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ,
                              nullptr,
                              OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw lastError("open", path);
  return File(reinterpret_cast<File::Native>(handle), path);
}

std::uint64_t NextData(File& file, std::uint64_t offset) {
  const std::uint64_t length = file.Size();
  if (offset >= length) return length;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  return allocatedFrom(file, offset, length, start, end) ? start : length;
}

std::uint64_t NextHole(File& file, std::uint64_t offset) {
  const std::uint64_t length = file.Size();
  if (offset >= length) return length;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // A first range starting after offset means offset sits in a hole: for offset 4096 and a range
  // at 131072 this returns 4096, while NextData gives 131072.
  if (!allocatedFrom(file, offset, length, start, end) || start > offset) return offset;
  return end < length ? end : length;
}

}  // namespace molv::platform
