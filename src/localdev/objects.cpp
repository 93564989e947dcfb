#include "localdev/objects.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "core/error.h"
#include "crypto/sha256.h"
#include "privatefile/file.h"

namespace molv::localdev {

namespace {

// Compression goes in steps of this much input, each after a look at the context.
constexpr std::size_t kDeflateStep = 4 << 20;
// The fixed member header: magic, deflate, no flags, time 0, no extra flags, system unknown.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

void putLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct deflateStream {
  z_stream zs{};
  deflateStream() {
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw Error("gzip: cannot start deflate");
    }
  }
  deflateStream(const deflateStream&) = delete;
  deflateStream& operator=(const deflateStream&) = delete;
  ~deflateStream() { deflateEnd(&zs); }
};

}  // namespace

devwire::Object identity(std::string_view bytes) {
  return devwire::Object{"sha256:" + crypto::Sha256Hex(bytes),
                         static_cast<std::int64_t>(bytes.size())};
}

LocalObject saveObject(const std::string& dir, std::string_view bytes) {
  LocalObject object{identity(bytes), {}};
  object.File = platform::Join(dir, object.Object.Digest.substr(7));
  try {
    platform::Remove(object.File);
  } catch (const SystemError& e) {
    if (e.Kind() != ErrorKind::NotFound) throw;
  }
  platform::File file = privatefile::Create(object.File);
  file.Write(bytes);
  file.Close();
  return object;
}

std::string gzipCopy(const Context& ctx, std::string_view data,
                     const std::function<void(std::string_view)>& progress) {
  deflateStream d;
  // Room for the worst case and the trailer, reserved but touched only as it is written, so that
  // the copy never moves.
  std::string out(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
  out.reserve(sizeof kGzipHeader + deflateBound(&d.zs, static_cast<uLong>(data.size())) + 8);
  std::size_t written = sizeof kGzipHeader;
  uLong crc = crc32(0, nullptr, 0);
  std::size_t at = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    ctx.Check();
    const std::size_t n = std::min(kDeflateStep, data.size() - at);
    const auto* in = reinterpret_cast<const Bytef*>(data.data() + at);
    crc = crc32(crc, in, static_cast<uInt>(n));
    d.zs.next_in = const_cast<Bytef*>(in);
    d.zs.avail_in = static_cast<uInt>(n);
    at += n;
    const int flush = at == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      // Grows within what was reserved: the copy stays where it is.
      const std::size_t room = std::min(out.capacity() - 8, written + n + kDeflateStep);
      if (room <= written) throw Error("gzip: deflate failed");
      out.resize(room);
      d.zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      d.zs.avail_out = static_cast<uInt>(room - written);
      rc = deflate(&d.zs, flush);
      written = static_cast<std::size_t>(reinterpret_cast<char*>(d.zs.next_out) - out.data());
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        throw Error("gzip: deflate failed");
      }
    } while (d.zs.avail_in != 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (rc == Z_STREAM_END) {
      std::string trailer;
      putLE32(trailer, static_cast<std::uint32_t>(crc));
      putLE32(trailer, static_cast<std::uint32_t>(data.size() & 0xffffffffu));
      out.resize(written);
      out += trailer;
      written = out.size();
    }
    if (progress) progress(std::string_view(out.data(), written));
  }
  out.resize(written);
  return out;
}

}  // namespace molv::localdev
