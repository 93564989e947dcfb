#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/file.h"

namespace molv::provisionapp {

// A gzip stream that is not valid: a bad header, CRC-32 or length, a cut member, or bytes that
// are not a member.
class GzipError : public Error {
 public:
  using Error::Error;
};

// Reads a gzip stream as one: every member in turn, each checked against its CRC-32 and ISIZE.
// The stream must hold at least one member and nothing after the last.
class GzipReader {
 public:
  // Fills the buffer with up to its size of compressed bytes; 0 means the end of the input.
  using Source = std::function<std::size_t(std::span<std::byte>)>;

  explicit GzipReader(Source source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to buffer.size() decompressed bytes; 0 only once the whole stream has ended well. Throws
  // GzipError for a bad stream; the source's errors pass through.
  std::size_t Read(std::span<std::byte> buffer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decompresses the gzip stream of source into out: exactly size bytes, which must be the whole
// stream. Returns the lower-case hexadecimal SHA-256 of those bytes. A bad or cut stream and one
// that holds more gives "preload layer inverse length differs"; the context's end and the files'
// errors pass through.
std::string InflateLayer(const Context& ctx, platform::File& source, platform::File& out,
                         std::uint64_t size);

}  // namespace molv::provisionapp
