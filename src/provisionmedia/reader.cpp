/*
 * Positional readers: ReadExactly turns any short read into an error, FileReaderAt passes reads to
 * the platform file, and BytesReaderAt copies out of a span it does not own.
 */
#include "provisionmedia/reader.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"

namespace molv::provisionmedia {

std::vector<std::uint8_t> ReadExactly(ReaderAt& r, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> buffer(n);
  if (r.ReadAt(buffer, offset) != n) throw Error("unexpected end of file");
  return buffer;
}

std::size_t FileReaderAt::ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) {
  return file_.ReadAt(std::as_writable_bytes(buffer), offset);
}

std::size_t BytesReaderAt::ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) {
  // At or past the end nothing is copied and 0 is returned.
  if (offset >= data_.size()) return 0;
  const std::size_t n = std::min<std::size_t>(buffer.size(), data_.size() - offset);
  if (n > 0) std::memcpy(buffer.data(), data_.data() + offset, n);
  return n;
}

}  // namespace molv::provisionmedia
