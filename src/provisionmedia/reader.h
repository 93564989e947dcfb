#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/context.h"
#include "platform/file.h"

namespace molv::provisionmedia {

// A source read by position: the image checks read headers and tables where they lie.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills buffer from offset; fewer bytes only at the end of the data. Failures throw.
  virtual std::size_t ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) = 0;
};

// Reads exactly n bytes at offset into a new buffer of that size, or throws with the reader's
// error; a short read throws Error("unexpected end of file").
std::vector<std::uint8_t> ReadExactly(ReaderAt& r, std::uint64_t offset, std::size_t n);

class FileReaderAt final : public ReaderAt {
 public:
  explicit FileReaderAt(platform::File& file) : file_(file) {}
  std::size_t ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override;

 private:
  platform::File& file_;
};

// Bytes in memory (tests, fuzzing, small volumes).
class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override;

 private:
  std::span<const std::uint8_t> data_;
};

// A reader that asks its context first: once the context has ended every read fails with the
// context's error and returns nothing. Every long hash or copy of an image reads through one.
class contextReader final : public ReaderAt {
 public:
  contextReader(const Context& ctx, ReaderAt& r) : ctx_(ctx), r_(r) {}
  std::size_t ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    ctx_.Check();
    return r_.ReadAt(buffer, offset);
  }

 private:
  Context ctx_;
  ReaderAt& r_;
};

}  // namespace molv::provisionmedia
