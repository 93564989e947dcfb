/*
 * Tests GzipReader and InflateLayer against streams made by zlib's own gzip compressor. The reader
 * tests feed each stream through a source that hands out at most 5 bytes per call, so headers and
 * trailers arrive split across reads. Broken inputs are made by flipping one bit near the end, by
 * cutting bytes off, or by appending bytes, and each must raise GzipError with a "gzip: " message.
 * InflateLayerTest writes a stream to its own numbered file, inflates it into another, and keeps
 * both the digest and the written bytes. Every mismatch must become the single length message,
 * while cancellation and write failures pass through.
 */
#include "provisionapp/gzip_layer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "crypto/sha256.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "testing/testing.h"

namespace molv::provisionapp {
namespace {

using molv::testing::ErrorOf;

const std::string kLengthDiffers = "preload layer inverse length differs";

// One gzip member of data, as zlib's own compressor writes it.
std::string member(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus slack lets one Z_FINISH call write the whole member, which the check on
  // Z_STREAM_END relies on.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Bytes that compress a little but not to nothing.
std::string sample(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Each byte is one of the literal's 11 characters, raised by 0 or 1 from a high bit, so the
    // alphabet stays small and the text compresses only partly.
    c = static_cast<char>("molv-layer\n"[(x >> 16) % 11] + ((x >> 28) & 1));
  }
  return s;
}

// Everything the reader gives, read in pieces of the given size.
std::string readAll(const std::string& stream, std::size_t piece = 7) {
  std::size_t pos = 0;
  GzipReader reader([&](std::span<std::byte> b) {
    // The source hands out a few bytes at a time, so members straddle its reads.
    const std::size_t n = std::min({b.size(), stream.size() - pos, std::size_t{5}});
    std::memcpy(b.data(), stream.data() + pos, n);
    pos += n;
    return n;
  });
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    const std::size_t n = reader.Read(std::as_writable_bytes(std::span(buf)));
    if (n == 0) break;
    out.append(buf, 0, n);
  }
  return out;
}

// The gzip trailer is the CRC-32 and then ISIZE, 4 bytes each, so fromEnd 8 hits the CRC's first
// byte, 4 hits ISIZE's first byte and 1 hits its last.
std::string flipped(std::string s, std::size_t fromEnd) {
  s[s.size() - fromEnd] ^= 0x01;
  return s;
}

TEST(GzipReader, ReadsEveryMemberAsOneStream) {
  const std::string a = sample(1000, 1), b = sample(3000, 2);
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  };
  const Case cases[] = {
      {"one member", member(a), a},
      {"two members", member(a) + member(b), a + b},
      {"an empty member between", member(a) + member("") + member(b), a + b},
      {"only an empty member", member(""), ""},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(ErrorOf([&] { got = readAll(c.stream); }), "(no error)") << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    // A 1 MiB buffer makes one Read run across several members, including the empty one.
    EXPECT_EQ(readAll(c.stream, 1 << 20), c.want) << c.name;
  }
}

TEST(GzipReader, RefusesABadStream) {
  const std::string a = member(sample(1000, 3)), b = member(sample(500, 4));
  struct Case {
    const char* name;
    std::string stream;
  };
  const Case cases[] = {
      {"nothing at all", ""},
      {"a bad CRC", flipped(a, 8)},
      {"a bad CRC in the first of two members", flipped(a, 8) + b},
      {"a wrong ISIZE", flipped(a, 4)},
      {"trailing garbage", a + "x"},
      {"trailing zero bytes", a + std::string(8, '\0')},
      {"a member cut short", a.substr(0, a.size() - 1)},
      {"a second member cut short", a + b.substr(0, b.size() - 1)},
      {"a header alone", a.substr(0, 10)},
      {"a zlib stream", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)},
  };
  for (const auto& c : cases) {
    try {
      readAll(c.stream);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const GzipError& e) {
      // rfind at position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("gzip: ", 0), 0u) << c.name << ": " << e.what();
    }
  }
}

class InflateLayerTest : public ::testing::Test {
 protected:
  // Rebuilds a layer of size bytes from stream into a new file.
  std::string inflate(const std::string& stream, std::uint64_t size,
                      const Context& ctx = Context::Background()) {
    // The counter gives each call its own pair of file names, so several inflates in one test
    // never reuse a file.
    const std::string n = std::to_string(++count_);
    const std::string in = dir_.File("full-" + n + ".gz");
    const std::string out = dir_.File("layer-" + n);
    {
      auto f = privatefile::Create(in);
      f.Write(stream);
      f.Close();
    }
    auto source = platform::OpenRead(in);
    auto target = privatefile::Create(out);
    digest_ = InflateLayer(ctx, source, target, size);
    target.Close();
    written_ = platform::ReadBounded(out, 64 << 20).Data;
    return digest_;
  }

  molv::testing::TempDir dir_;
  int count_ = 0;
  std::string digest_;
  std::string written_;
};

TEST_F(InflateLayerTest, CopiesExactlyTheLayerAndHashesIt) {
  // Larger than one piece of the pipeline, with a member boundary inside a piece.
  const std::string a = sample(5 << 20, 5), b = sample((3 << 20) + 17, 6);
  // With 4 MiB pieces, the 8 MiB + 17 layer fills two whole pieces and a 17-byte third. The member
  // boundary at 5 MiB falls inside the second piece.
  EXPECT_EQ(inflate(member(a) + member(b), a.size() + b.size()), crypto::Sha256Hex(a + b));
  EXPECT_EQ(written_, a + b);
}

TEST_F(InflateLayerTest, RefusesAStreamThatIsNotExactlyTheLayer) {
  const std::string data = sample(100000, 7);
  const std::string gz = member(data);
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"one byte short of the layer", gz, data.size() + 1},
      {"one byte longer than the layer", gz, data.size() - 1},
      {"an empty member behind the layer and then a byte",
       gz + member("") + member("z"),
       data.size()},
      {"a bad CRC after the last byte", flipped(gz, 8), data.size()},
      {"a wrong ISIZE", flipped(gz, 1), data.size()},
      {"trailing garbage", gz + "garbage", data.size()},
      {"a cut stream", gz.substr(0, gz.size() - 3), data.size()},
      {"no gzip at all", data, data.size()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { inflate(c.stream, c.size); }), kLengthDiffers) << c.name;
  }
  // A trailing empty member adds no bytes and ends cleanly, so the same layer is accepted.
  EXPECT_EQ(inflate(gz + member(""), data.size()), crypto::Sha256Hex(data));
}

TEST_F(InflateLayerTest, StopsWithItsContext) {
  const auto ctx = Context::WithCancel(Context::Background());
  // Cancelling first makes ctx.Check throw on the first loop turn, before any piece is taken.
  ctx.Cancel();
  EXPECT_EQ(ErrorOf([&] { inflate(member("abc"), 3, ctx); }), "context canceled");
}

TEST_F(InflateLayerTest, PassesAWriteFailureOn) {
  const std::string in = dir_.File("in.gz");
  {
    auto f = privatefile::Create(in);
    f.Write(member(sample(1 << 20, 8)));
    f.Close();
  }
  auto source = platform::OpenRead(in);
  // A file open only for reading cannot take the layer.
  auto target = platform::OpenRead(in);
  const std::string err =
      ErrorOf([&] { InflateLayer(Context::Background(), source, target, 1 << 20); });
  EXPECT_EQ(err.rfind("write ", 0), 0u) << err;
}

}  // namespace
}  // namespace molv::provisionapp
