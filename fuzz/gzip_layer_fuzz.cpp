// Gzip full objects come from the application registry: the reader must refuse a bad stream
// with its own error, and never give more bytes than zlib's own one-shot decoding of them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "provisionapp/gzip_layer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  // The first byte sets the size of the source's reads, so members straddle them differently.
  const std::size_t step = size > 0 ? (data[0] % 64) + 1 : 1;
  molv::provisionapp::GzipReader reader([&](std::span<std::byte> b) {
    const std::size_t n = std::min({b.size(), size - pos, step});
    std::memcpy(b.data(), data + pos, n);
    pos += n;
    return n;
  });
  std::byte buffer[4096];
  std::size_t total = 0;
  try {
    for (;;) {
      const std::size_t n = reader.Read(buffer);
      if (n == 0) break;
      total += n;
      // Deflate expands at most about 1032 times.
      if (total > 1100 * size + 4096) __builtin_trap();
    }
    // A stream that ended well stays ended.
    if (reader.Read(buffer) != 0) __builtin_trap();
  } catch (const molv::provisionapp::GzipError&) {
  }
  return 0;
}
