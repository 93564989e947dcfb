/*
 * Names bytes by content and writes them to disk, and makes deterministic gzip copies. identity
 * gives "sha256:" plus hex and a length. saveObject and saveStream both name their file by that
 * hex; saveStream goes through a partial file because the digest is known only after the last
 * byte. gzipWriter writes a fixed header, then raw deflate into a sharedBytes, then a CRC-32 and
 * length trailer. gzipCopy drives gzipWriter over an in-memory string and checks the context
 * between steps.
 */
#include "localdev/objects.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/sha256.h"
#include "privatefile/file.h"

namespace molv::localdev {

namespace {

// Compression goes in steps of this much input, each after a look at the context.
constexpr std::size_t kDeflateStep = 4 << 20;
// The fixed member header: magic, deflate, no flags, time 0, no extra flags, system unknown.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// Little-endian order, as the gzip trailer stores its CRC and length.
void putLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A file of dir to write an object to, replacing one of that name.
platform::File createObject(const std::string& path) {
  try {
    platform::Remove(path);
  } catch (const SystemError& e) {
    // Only a missing file is expected here; any other removal failure propagates.
    if (e.Kind() != ErrorKind::NotFound) throw;
  }
  return privatefile::Create(path);
}

}  // namespace

devwire::Object identity(std::string_view bytes) {
  return devwire::Object{"sha256:" + crypto::Sha256Hex(bytes),
                         static_cast<std::int64_t>(bytes.size())};
}

LocalObject saveObject(const std::string& dir, std::string_view bytes) {
  LocalObject object{identity(bytes), {}};
  // substr(7) strips "sha256:", so the file name is the 64 hex digits alone.
  object.File = platform::Join(dir, object.Object.Digest.substr(7));
  platform::File file = createObject(object.File);
  file.Write(bytes);
  file.Close();
  return object;
}

LocalObject saveStream(const std::string& dir, std::string_view partial, sharedBytes& stream,
                       std::size_t reader, std::uint32_t* crc) {
  const std::string partialPath = platform::Join(dir, std::string(partial));
  platform::File file = createObject(partialPath);
  crypto::Sha256 sha;
  // crc32 with a null buffer gives the starting value that crc32_z goes on from.
  uLong sum = crc32(0, nullptr, 0);
  std::size_t at = 0;
  while (true) {
    const std::string_view piece = stream.Wait(at, reader);
    // The loop takes an empty piece as the end of the stream.
    if (piece.empty()) break;
    sha.Update(piece);
    if (crc) sum = crc32_z(sum, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    file.Write(piece);
    at += piece.size();
  }
  file.Close();
  if (crc) *crc = static_cast<std::uint32_t>(sum);
  const crypto::Digest digest = sha.Final();
  const std::string hex = encoding::HexEncode(digest);
  LocalObject object{{"sha256:" + hex, static_cast<std::int64_t>(at)}, platform::Join(dir, hex)};
  // Only once every byte is hashed is the final name known, so the partial file is renamed to it.
  platform::ReplaceFile(partialPath, object.File);
  return object;
}

struct gzipWriter::State {
  z_stream zs{};
  State() {
    // Negative window bits make zlib write raw deflate with no zlib header or trailer; this class
    // writes the gzip header and trailer itself.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw Error("gzip: cannot start deflate");
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { deflateEnd(&zs); }
};

gzipWriter::gzipWriter(sharedBytes& out) : state_(std::make_unique<State>()), out_(out) {
  out_.Append(std::string_view(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader));
}

gzipWriter::~gzipWriter() = default;

void gzipWriter::deflateInto(std::string_view in, int flush) {
  z_stream& zs = state_->zs;
  // zlib's next_in is not const-qualified, but deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each pass deflates into fresh room from out_ and commits what was written. It goes on while
  // input is left, while the room was filled, or until the stream ends on Z_FINISH. Z_BUF_ERROR
  // only means no progress could be made, so it is not a failure.
  do {
    const std::span<char> room = out_.Room();
    zs.next_out = reinterpret_cast<Bytef*>(room.data());
    zs.avail_out = static_cast<uInt>(room.size());
    rc = deflate(&zs, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw Error("gzip: deflate failed");
    out_.Commit(room.size() - zs.avail_out);
  } while (rc != Z_STREAM_END && (zs.avail_in != 0 || zs.avail_out == 0 || flush == Z_FINISH));
}

void gzipWriter::Write(std::string_view in) {
  // zlib counts input in 32 bits.
  while (!in.empty()) {
    // Pieces of at most 4 MiB keep avail_in, a 32-bit count, in range.
    const std::size_t n = std::min<std::size_t>(in.size(), kDeflateStep);
    deflateInto(in.substr(0, n), Z_NO_FLUSH);
    in.remove_prefix(n);
  }
}

void gzipWriter::Finish(std::uint32_t crc, std::uint64_t size) {
  deflateInto({}, Z_FINISH);
  std::string trailer;
  putLE32(trailer, crc);
  // The trailer keeps the length modulo 2^32: 5 GiB of input is written as 1 GiB.
  putLE32(trailer, static_cast<std::uint32_t>(size & 0xffffffffu));
  out_.Append(trailer);
}

std::string gzipCopy(const Context& ctx, std::string_view data) {
  sharedBytes out;
  gzipWriter gzip(out);
  for (std::size_t at = 0; at < data.size(); at += kDeflateStep) {
    // The context is checked before each 4 MiB piece, so a long compression stops between pieces.
    ctx.Check();
    gzip.Write(data.substr(at, kDeflateStep));
  }
  gzip.Finish(static_cast<std::uint32_t>(crc32_z(
                  crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size())),
              data.size());
  out.Close();
  return out.String();
}

}  // namespace molv::localdev
