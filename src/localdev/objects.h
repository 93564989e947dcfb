#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "devwire/records.h"
#include "localdev/layout.h"
#include "localdev/stream.h"
#include "platform/file.h"

// The content-address operations of local deployments and the reads and compression they share.
namespace molv::localdev {

// "sha256:" and the 64 lower-case hexadecimal digits of the bytes' SHA-256, and their length.
devwire::Object identity(std::string_view bytes);

// Writes bytes to the file named by their digest's hexadecimal digits in dir, private (0600),
// replacing a file of that name.
LocalObject saveObject(const std::string& dir, std::string_view bytes);

// A file read that first asks the context, so that a long read stops once the context ends.
class contextReader {
 public:
  contextReader(const Context& ctx, platform::File& file) : ctx_(ctx), file_(file) {}
  std::size_t Read(std::span<std::byte> buffer) {
    ctx_.Check();
    return file_.Read(buffer);
  }

 private:
  const Context& ctx_;
  platform::File& file_;
};

// Saves the bytes of stream, read as its reader, to the file named by their digest's hexadecimal
// digits in dir, as saveObject does, by way of the file partial there until the digest is known.
// With crc, also gives the bytes' CRC-32 there.
LocalObject saveStream(const std::string& dir, std::string_view partial, sharedBytes& stream,
                       std::size_t reader, std::uint32_t* crc = nullptr);

// The gzip copy written as its input comes: zlib's deflate at its default level behind a fixed
// header (no name, time 0, unknown system), so that the same bytes always give the same copy on
// every system.
class gzipWriter {
 public:
  // Writes the header to out.
  explicit gzipWriter(sharedBytes& out);
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;
  ~gzipWriter();

  void Write(std::string_view in);
  // The end of the input: its CRC-32 and length go in the trailer.
  void Finish(std::uint32_t crc, std::uint64_t size);

 private:
  void deflateInto(std::string_view in, int flush);

  struct State;
  std::unique_ptr<State> state_;
  sharedBytes& out_;
};

// The gzip copy of data, as gzipWriter makes it.
std::string gzipCopy(const Context& ctx, std::string_view data);

}  // namespace molv::localdev
