#include "provisionmedia/internal/xz_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/pipeline.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/image_file.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/testing/base.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provisionmedia::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kStretch = 4 * kMiB;
constexpr char kCorrupt[] = "compressed image is truncated or corrupt";

// Random bytes, which the compressor stores as they are, or text it compresses well; a corrupt
// byte in compressed text is found where it lies, not only by the block's check field.
void fill(Bytes& image, std::size_t at, std::size_t n, std::uint32_t seed, bool text = false) {
  std::mt19937 rng(seed);
  static constexpr char kLetters[] = "abcdefgh ijklmnop\n";
  // Four bytes from each draw: the generator is most of this fixture's cost without optimisation.
  std::uint8_t* out = image.data() + at;
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 4 == 0) r = rng();
    const auto byte = static_cast<std::uint8_t>(r >> (8 * (i % 4)));
    out[i] = text ? static_cast<std::uint8_t>(kLetters[byte % (sizeof kLetters - 1)]) : byte;
  }
}

struct Compressed {
  platform::File File;
  XZLayout Layout;
};

// The xz tool's version, which is part of what names the outputs that builds share.
const std::string& xzVersion() {
  static const std::string version = [] {
    const ToolRun r = RunTool("xz --version");
    if (!r.Ok) throw std::runtime_error("xz --version: " + r.Output);
    return r.Output;
  }();
  return version;
}

// Compresses image with the xz tool into the test's folder and proves the result's structure. What
// the tool writes of one image with one set of options is made once and shared by the builds
// (SharedAcrossBuilds): the test's file is a link to it.
Compressed compress(const testing::TempDir& dir, const Bytes& image, const std::string& options) {
  const std::string key = xzVersion() + "\n" + options + "\n" + std::to_string(image.size()) + " " +
                          crypto::Sha256Hex(image);
  const SharedFile made = SharedAcrossBuilds("xz-output", key, [&](const std::string& path) {
    const std::string raw = dir.File("image");
    WriteFile(raw, image);
    const int status = std::system(("xz -c " + options + " " + raw + " > " + path).c_str());
    std::filesystem::remove(raw);
    if (status != 0) throw std::runtime_error("xz " + options + " failed");
    return std::string();
  });
  const std::string xz = dir.File("image.xz");
  std::filesystem::remove(xz);
  LinkShared(made.Path, xz);
  Compressed c;
  {
    platform::File f = platform::OpenRead(xz);
    FileReaderAt r(f);
    c.Layout =
        CheckedXZ(r, static_cast<std::int64_t>(f.Size()), static_cast<std::int64_t>(image.size()));
  }
  return c;
}

// Flips one byte of the test's compressed file, made a copy of its own first: the shared one stays
// whole.
void corrupt(const testing::TempDir& dir, std::uint64_t at) {
  const std::string xz = dir.File("image.xz");
  std::filesystem::copy_file(xz, xz + ".copy");
  std::filesystem::rename(xz + ".copy", xz);
  platform::File f = platform::OpenReadWrite(xz);
  std::byte b{};
  ASSERT_EQ(f.ReadAt(std::span(&b, 1), at), 1u);
  b ^= std::byte{0x5A};
  f.WriteAt(std::span(&b, 1), at);
  f.Close();
}

platform::File openCompressed(const testing::TempDir& dir) {
  return platform::OpenRead(dir.File("image.xz"));
}

struct Output {
  std::uint64_t Handed = 0;               // bytes handed out
  std::optional<std::uint64_t> Mismatch;  // the first that differs from the image
  std::string Error = "(no error)";
  bool Clean = false;
};

// The offset of the first byte that differs, or n. Whole spans are compared with memcmp: a byte
// loop costs the unoptimised sanitizer builds more than the decoding it checks.
std::size_t firstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (std::memcmp(a, b, n) == 0) return n;
  std::size_t i = 0;
  while (a[i] == b[i]) ++i;
  return i;
}

// Takes every piece, comparing it with the image, and checks where pieces may lie: never across
// a 4 MiB stretch, and a piece with a buffer only where the image has data.
Output drain(BlockDecoder& d, const Bytes& image, bool slow = false) {
  Output o;
  o.Error = testing::ErrorOf([&] {
    Piece p;
    while (d.Next(p)) {
      // A consumer that falls behind keeps every buffer of the pool taken.
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::uint64_t at = o.Handed;
      ASSERT_GT(p.Size, 0u);
      ASSERT_LE(at + p.Size, image.size());
      EXPECT_EQ(at / kStretch, (at + p.Size - 1) / kStretch) << "at " << at;
      const std::uint8_t* expected = image.data() + at;
      if (p.Data == nullptr) {
        if (!pipeline::AllZero(expected, p.Size) && !o.Mismatch) {
          std::size_t i = 0;
          while (expected[i] == 0) ++i;
          o.Mismatch = at + i;
        }
      } else {
        EXPECT_FALSE(pipeline::AllZero(expected, p.Size)) << "at " << at;
        const std::size_t diff = firstDifference(expected, p.Data, p.Size);
        if (diff != p.Size && !o.Mismatch) o.Mismatch = at + diff;
      }
      o.Handed += p.Size;
    }
  });
  if (o.Error == "(no error)") o.Clean = d.CleanEnd();
  return o;
}

// Every byte of the image was handed out as it is, and the stream ended cleanly.
void expectWhole(const Output& o, const Bytes& image) {
  EXPECT_EQ(o.Error, "(no error)");
  EXPECT_EQ(o.Handed, image.size());
  EXPECT_FALSE(o.Mismatch) << *o.Mismatch;
  EXPECT_TRUE(o.Clean);
}

// An image with data that starts inside a stretch, runs across stretch boundaries and ends in
// one, long zero runs and a zero tail, in a length that is no multiple of any block size.
Bytes mixedImage() {
  Bytes image(21 * kMiB + 4608, 0);
  fill(image, 100, 5000, 1);
  fill(image, 2 * kStretch + 1000, 700 * 1024, 2, true);
  fill(image, 3 * kStretch - 3000, 6000, 3);
  fill(image, 4 * kStretch + 65536 - 1, 2, 4);
  fill(image, 5 * kStretch - 1, 1, 5);
  return image;
}

TEST(BlockDecoderTest, HandsOutTheImageExactly) {
  const Bytes image = mixedImage();
  for (const std::string options : {"-1 -T4 --block-size=1MiB",
                                    "-1 -T4 --block-size=3MiB -C crc32",
                                    "-1 -T4 --block-size=4MiB -C sha256",
                                    "-1 -T4 --block-size=5000000",
                                    "-1 -T+1 --block-size=64MiB"}) {
    SCOPED_TRACE(options);
    testing::TempDir dir;
    Compressed c = compress(dir, image, options);
    platform::File f = openCompressed(dir);
    BlockDecoder d(f, std::move(c.Layout));
    const Output o = drain(d, image);
    expectWhole(o, image);
    Piece p;
    EXPECT_FALSE(d.Next(p));
  }
}

// Every block holds data, so every piece needs a buffer, with many more pieces than the pool has
// buffers and a consumer that falls behind; blocks that cross a 4 MiB boundary need a second
// buffer while the decoders further on hold the rest.
TEST(BlockDecoderTest, DataInEveryBlockComesOutInOrder) {
  Bytes image(64 * kMiB + 512, 0);
  fill(image, 0, image.size(), 6);
  testing::TempDir dir;
  for (const std::string options : {"-0 -T4 --block-size=1MiB", "-0 -T4 --block-size=3MiB"}) {
    SCOPED_TRACE(options);
    Compressed c = compress(dir, image, options);
    platform::File f = openCompressed(dir);
    BlockDecoder d(f, std::move(c.Layout));
    const Output o = drain(d, image, true);
    expectWhole(o, image);
  }
}

// A block that needs more dictionary than the decoders may hold together still runs, alone.
TEST(BlockDecoderTest, DecodesBlocksWithTheLargestDictionary) {
  Bytes image(68 * kMiB, 0);
  fill(image, 10 * kMiB, 300 * 1024, 7);
  fill(image, 66 * kMiB - 5, 4000, 8, true);
  testing::TempDir dir;
  Compressed c = compress(dir, image, "--lzma2=preset=0,dict=64MiB -T2 --block-size=65MiB");
  ASSERT_EQ(c.Layout.Blocks.size(), 2u);
  for (const XZBlock& b : c.Layout.Blocks) EXPECT_EQ(b.DictBytes, 64 * kMiB);
  platform::File f = openCompressed(dir);
  BlockDecoder d(f, std::move(c.Layout));
  const Output o = drain(d, image);
  expectWhole(o, image);
}

// A fault ends the pieces in the faulty block: every byte before that block is handed out as it
// is and nothing after it. A fault found only in the last block's check field leaves every byte
// handed out and shows in CleanEnd.
TEST(BlockDecoderTest, FaultsEndInTheirBlock) {
  Bytes image(12 * kMiB, 0);
  fill(image, 0, image.size(), 9, true);
  struct Case {
    const char* name;
    std::size_t block;  // from the end: 1 is the last
    bool checkField;
    const char* error;
    bool handsOutTheBlock;
  };
  for (const Case& t : {Case{"data of a middle block", 3, false, kCorrupt, false},
                        Case{"check field of a middle block", 3, true, kCorrupt, true},
                        Case{"data of the first block", 12, false, kCorrupt, false},
                        Case{"check field of the last block", 1, true, "(no error)", true}}) {
    SCOPED_TRACE(t.name);
    testing::TempDir dir;
    Compressed c = compress(dir, image, "-1 -T4 --block-size=1MiB");
    ASSERT_EQ(c.Layout.Blocks.size(), 12u);
    const XZBlock& b = c.Layout.Blocks[c.Layout.Blocks.size() - t.block];
    const std::uint64_t checkBytes = 8;
    const std::uint64_t dataBytes = b.InputBytes - checkBytes;  // with its padding
    corrupt(dir,
            t.checkField ? b.Offset + b.HeaderBytes + dataBytes + 3
                         : b.Offset + b.HeaderBytes + dataBytes / 2);
    platform::File f = openCompressed(dir);
    BlockDecoder d(f, std::move(c.Layout));
    const Output o = drain(d, image);
    EXPECT_EQ(o.Error, t.error);
    const std::uint64_t blockEnd = b.ImageOffset + b.OutputBytes;
    EXPECT_LE(o.Handed, blockEnd);
    EXPECT_GE(o.Handed, b.ImageOffset);
    if (t.handsOutTheBlock) {
      EXPECT_EQ(o.Handed, blockEnd);
    }
    if (o.Mismatch) {
      EXPECT_GE(*o.Mismatch, b.ImageOffset);
    }
    if (t.checkField) {
      EXPECT_FALSE(o.Mismatch) << *o.Mismatch;
    }
    EXPECT_FALSE(o.Clean);
  }
}

// The test bases' own streams, which repeat one compressed zero block and its index record
// instead of compressing the zeros: the xz tool reads them as every block recording both sizes,
// the repeats alike, and the check and the decoder take them as they take the tool's.
TEST(BlockDecoderTest, RepeatedZeroBlocksOfTheTestBases) {
  constexpr std::uint64_t kBlock = 32 * kMiB;
  Bytes image(4 * kBlock + 4608, 0);
  fill(image, 1000, 3 * kMiB, 11);
  fill(image, 3 * kBlock + 5 * kMiB, 4 * kMiB, 12, true);
  const std::vector<Region> regions{
      {1000, Bytes(image.begin() + 1000, image.begin() + 1000 + 3 * kMiB)},
      {3 * kBlock + 5 * kMiB,
       Bytes(image.begin() + 3 * kBlock + 5 * kMiB, image.begin() + 3 * kBlock + 9 * kMiB)}};
  testing::TempDir dir;
  const std::string xz = dir.File("image.xz");
  EXPECT_EQ(WriteXZImage(xz, image.size(), regions), crypto::Sha256Hex(image));

  const ToolRun test = RunTool("xz -t " + xz);
  EXPECT_TRUE(test.Ok) << test.Output;
  const ToolRun list = RunTool("xz --robot -lvv " + xz);
  ASSERT_TRUE(list.Ok) << list.Output;
  // block, stream, block in stream, block in file, compressed offset, uncompressed offset, total
  // size, uncompressed size, ratio, check, check value, header size, size fields, ...
  std::vector<std::vector<std::string>> blocks;
  std::istringstream lines(list.Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("block\t", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string f; std::getline(row, f, '\t');) fields.push_back(f);
    ASSERT_GE(fields.size(), 13u) << line;
    blocks.push_back(fields);
  }
  // A 4 MiB block for each stretch with data, the zeros between in blocks of up to 32 MiB.
  const std::vector<std::uint64_t> sizes{
      4 * kMiB, kBlock, kBlock, kBlock, 4 * kMiB, 4 * kMiB, 20 * kMiB + 4608};
  ASSERT_EQ(blocks.size(), sizes.size()) << list.Output;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i][7], std::to_string(sizes[i])) << i;
    EXPECT_EQ(blocks[i][9], "CRC64") << i;
    EXPECT_EQ(blocks[i][12], "cu") << i;
  }
  // The repeated zero block.
  EXPECT_EQ(blocks[1][6], blocks[2][6]);
  EXPECT_EQ(blocks[1][6], blocks[3][6]);
  EXPECT_NE(blocks[1][6], blocks[6][6]);

  platform::File f = platform::OpenRead(xz);
  FileReaderAt r(f);
  XZLayout layout =
      CheckedXZ(r, static_cast<std::int64_t>(f.Size()), static_cast<std::int64_t>(image.size()));
  ASSERT_EQ(layout.Blocks.size(), sizes.size());
  EXPECT_EQ(layout.Blocks[1].InputBytes, layout.Blocks[3].InputBytes);
  BlockDecoder d(f, std::move(layout));
  expectWhole(drain(d, image), image);
}

// Ending the decoder part way stops its threads and gives back everything, however far the
// decoders ran ahead and whatever the consumer holds.
TEST(BlockDecoderTest, StopsPartWay) {
  Bytes image(40 * kMiB, 0);
  fill(image, 0, image.size(), 10);
  testing::TempDir dir;
  const Compressed c = compress(dir, image, "-0 -T4 --block-size=1MiB");
  for (std::size_t pieces : {0, 1, 3, 20}) {
    SCOPED_TRACE(pieces);
    platform::File f = openCompressed(dir);
    BlockDecoder d(f, c.Layout);
    Piece p;
    for (std::size_t i = 0; i < pieces; ++i) ASSERT_TRUE(d.Next(p));
    if (pieces == 3) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace molv::provisionmedia::internal
