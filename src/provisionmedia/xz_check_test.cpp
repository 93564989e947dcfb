/*
 * Tests the xz check by building containers byte by byte and breaking one field at a time, then
 * asserting both the refusal and where it happened. build assembles a Stream of Blocks and reports
 * a Layout of offsets. recordingReader keeps the last read the check asked for, which pins down
 * the stage reached: the check reads the header, the footer, the index, then each block's size
 * byte and header, in that order. Further tests cover the record and output limits, a failing
 * reader, and files produced by the external xz tool.
 */
#include "provisionmedia/xz_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The one message expected for every refusal, including read failures.
constexpr char kRefused[] = "unsupported or malformed bounded XZ image";

// Overwrites four bytes little-endian in place; used to patch footer fields after a build.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Appends the little-endian CRC-32 of everything from the given offset to the end, the way the
// header, each block header and the index close.
void appendCRC(Bytes& b, std::size_t from) {
  const std::uint32_t c = crc32(b.data() + from, b.size() - from);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
}
// Writes the shortest variable-length encoding, low seven bits first: 300 becomes 0xAC 0x02.
void multibyte(Bytes& b, std::uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
}

// One block as the container would hold it; the data itself is never looked at by the check.
struct Block {
  std::uint64_t K = 13;   // compressed bytes
  std::uint64_t D = 100;  // uncompressed bytes
  std::uint8_t Flags = 0xC0;
  std::uint64_t Filter = 0x21;
  std::uint64_t PropsSize = 1;
  // Dictionary code 0x16 is 22, which the check decodes to an 8 MiB dictionary.
  std::uint8_t Prop = 0x16;
  // When non-zero, it becomes the first header padding byte, and that one padding byte is forced
  // even if none is needed.
  std::uint8_t PadByte = 0;
  // Each optional that is set replaces one derived value: a size in the block header, an index
  // record field, or the header size byte. This lets the header and the index be made to disagree.
  std::optional<std::uint64_t> HeaderK = {}, HeaderD = {}, IndexU = {}, IndexD = {};
  std::optional<std::uint8_t> SizeByte = {};
  bool PaddedK = false;  // K written with a redundant trailing 0x80 0x00
};

struct Stream {
  std::uint8_t Check = 0x04;
  std::vector<Block> Blocks{Block{}};
  // Overrides the index's record count without changing which records are written.
  std::optional<std::uint64_t> Records;
  bool PaddedRecords = false;
  // When non-zero, it becomes the first index padding byte, with one padding byte forced.
  std::uint8_t IndexPad = 0;
  std::size_t GapAfterBlocks = 0;  // zero bytes between the last block and the index
};

// Where the pieces of a built container lie.
struct Layout {
  // Per block, the file offset and the header length including its CRC, matching the reads the
  // check makes.
  std::vector<std::size_t> BlockAt, HeaderBytes;
  std::size_t IndexAt = 0, IndexBytes = 0;
  // Total of the blocks' D, used as the default expected size.
  std::uint64_t Sum = 0;
};

// Check types that are refused still get 8 bytes, so a container can be built and refused at its
// header.
std::size_t checkBytes(std::uint8_t type) { return type == 0x01 ? 4 : type == 0x0A ? 32 : 8; }

// With the default Stream the result is 68 bytes. The header takes bytes 0..11. The block starts
// at 12 with a 12-byte header, 13 data bytes, 3 padding bytes and 8 check bytes. The 8-byte index
// sits at 48 and the footer at 56.
Bytes build(const Stream& s, Layout* layout = nullptr) {
  Layout l;
  Bytes b = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, s.Check};
  appendCRC(b, 6);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
  for (const Block& blk : s.Blocks) {
    const std::size_t at = b.size();
    l.BlockAt.push_back(at);
    // Byte 0 is a placeholder until padding fixes the header length.
    Bytes h = {0, blk.Flags};
    if (blk.PaddedK) {
      multibyte(h, blk.HeaderK.value_or(blk.K));
      h.back() |= 0x80;
      h.push_back(0x00);
    } else {
      multibyte(h, blk.HeaderK.value_or(blk.K));
    }
    multibyte(h, blk.HeaderD.value_or(blk.D));
    multibyte(h, blk.Filter);
    multibyte(h, blk.PropsSize);
    h.push_back(blk.Prop);
    bool padded = false;
    // Pads to a multiple of 4 counting the 4 CRC bytes. The default content is 7 bytes, so one
    // zero makes 8, the header becomes 12 bytes, and the size byte becomes 12/4 - 1 = 2.
    while ((h.size() + 4) % 4 != 0 || (blk.PadByte != 0 && !padded)) {
      h.push_back(padded ? 0 : blk.PadByte);
      padded = true;
    }
    h[0] = blk.SizeByte.value_or(static_cast<std::uint8_t>((h.size() + 4) / 4 - 1));
    b.insert(b.end(), h.begin(), h.end());
    appendCRC(b, at);
    l.HeaderBytes.push_back(h.size() + 4);
    // The data and check bytes are arbitrary filler, since the check reads neither. Padding after
    // the data assumes each block starts on a 4-byte boundary.
    b.resize(b.size() + blk.K, 0x5A);
    while (b.size() % 4 != 0) b.push_back(0);
    b.resize(b.size() + checkBytes(s.Check), 0xC5);
    // The default unpadded size is header plus K plus check, without padding: 12 + 13 + 8 = 33.
    records.emplace_back(blk.IndexU.value_or(h.size() + 4 + blk.K + checkBytes(s.Check)),
                         blk.IndexD.value_or(blk.D));
    l.Sum += blk.D;
  }
  // A non-zero gap moves the index past the point where the blocks end.
  b.resize(b.size() + s.GapAfterBlocks, 0);
  l.IndexAt = b.size();
  b.push_back(0x00);
  multibyte(b, s.Records.value_or(records.size()));
  // Same non-minimal encoding as PaddedK, applied to the record count.
  if (s.PaddedRecords) {
    b.back() |= 0x80;
    b.push_back(0x00);
  }
  for (const auto& [u, d] : records) {
    multibyte(b, u);
    multibyte(b, d);
  }
  bool padded = false;
  // Aligns by absolute file offset, which equals index-relative alignment while IndexAt is a
  // multiple of 4.
  while (b.size() % 4 != 0 || (s.IndexPad != 0 && !padded)) {
    b.push_back(padded ? 0 : s.IndexPad);
    padded = true;
  }
  appendCRC(b, l.IndexAt);
  l.IndexBytes = b.size() - l.IndexAt;
  const std::size_t footer = b.size();
  // Reserves the footer CRC slot; put32 fills it once the six covered bytes exist.
  b.resize(b.size() + 4);
  // The default 8-byte index stores a backward size of 8/4 - 1 = 1.
  const std::uint32_t backward = static_cast<std::uint32_t>(l.IndexBytes / 4 - 1);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(backward >> (8 * i)));
  b.push_back(0x00);
  b.push_back(s.Check);
  put32(b, footer, crc32(b.data() + footer + 4, 6));
  b.push_back('Y');
  b.push_back('Z');
  if (layout != nullptr) *layout = l;
  return b;
}

// A reader over bytes that remembers the last read it was asked for.
class recordingReader final : public ReaderAt {
 public:
  explicit recordingReader(const Bytes& data) : inner_(data) {}
  std::size_t ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    // Recorded before delegating, so the read is remembered even if the inner reader comes up
    // short or throws.
    last = {offset, buffer.size()};
    return inner_.ReadAt(buffer, offset);
  }
  std::optional<std::pair<std::uint64_t, std::size_t>> last;

 private:
  BytesReaderAt inner_;
};

// Where a refusal is expected to stop: the last read the check made.
enum class Stop { NoRead, Header, Footer, Index, SizeByte, BlockHeader, Accepted };

struct StreamCase {
  std::string name;
  // Edits the Stream before building; an empty function is not allowed here, unlike bytes.
  std::function<void(Stream&)> shape;
  std::function<void(Bytes&, const Layout&)> bytes;  // applied after building
  Stop stop;
  std::size_t block = 0;  // the block of SizeByte and BlockHeader
  // When unset, CheckXZ gets the built length and the Layout's Sum.
  std::optional<std::int64_t> size = {}, expected = {};
};

// stop names the last read the check must have made, proving which condition refused. Cases that
// break two things show the order of checks: a bad footer is refused before the bad dictionary
// code is read, and a bad index CRC before the bad block flags. Conditions found after all blocks,
// such as a gap before the index, a missing or surplus expected byte, or non-zero index padding,
// stop at the last block header.
TEST(CheckXZTest, RefusesEachConditionWhereItsCheckStands) {
  auto none = [](Stream&) {};
  // Makes a patch that overwrites one byte at a fixed offset.
  auto raw = [](std::size_t at, std::uint8_t v) {
    return [at, v](Bytes& b, const Layout&) { b[at] = v; };
  };
  const std::vector<StreamCase> cases = {
      {"valid", none, {}, Stop::Accepted},
      {"valid CRC-32 and SHA-256 checks, three blocks",
       [](Stream& s) {
         // The three blocks differ in size, so their offsets and running sums are all exercised
         // with 4-byte checks.
         s.Check = 0x01;
         s.Blocks = {Block{}, Block{.K = 1, .D = 1}, Block{.K = 400, .D = 5000}};
       },
       {},
       Stop::Accepted},
      {"valid SHA-256 check", [](Stream& s) { s.Check = 0x0A; }, {}, Stop::Accepted},
      {"dictionary code 28", [](Stream& s) { s.Blocks[0].Prop = 28; }, {}, Stop::Accepted},
      {"31 bytes", none, {}, Stop::NoRead, 0, 31},
      {"length not a multiple of 4", none, {}, Stop::NoRead, 0, 66},
      {"expected 0", none, {}, Stop::NoRead, 0, {}, 0},
      {"expected above 64 GiB", none, {}, Stop::NoRead, 0, {}, (std::int64_t{1} << 36) + 1},
      {"magic", none, raw(1, '8'), Stop::Header},
      {"flag byte 6", none, raw(6, 1), Stop::Header},
      {"check type none", [](Stream& s) { s.Check = 0x00; }, {}, Stop::Header},
      {"check type 0x02", [](Stream& s) { s.Check = 0x02; }, {}, Stop::Header},
      {"header CRC", none, raw(8, 0), Stop::Header},
      {"footer magic and later faults",
       [](Stream& s) { s.Blocks[0].Prop = 40; },
       [](Bytes& b, const Layout&) { b.back() = 'X'; },
       Stop::Footer},
      {"footer flags differ",
       none,
       [](Bytes& b, const Layout&) {
         // Changes footer flag byte 8, then recomputes the footer CRC, so only the mismatch with
         // the header is left to refuse.
         b[b.size() - 3] = 0x01;
         put32(b, b.size() - 12, crc32(b.data() + b.size() - 8, 6));
       },
       Stop::Footer},
      {"footer CRC", none, [](Bytes& b, const Layout&) { b[b.size() - 12] ^= 1; }, Stop::Footer},
      {"index larger than the file",
       none,
       [](Bytes& b, const Layout&) {
         // A backward size of 100 claims a 404-byte index, far beyond the 44 bytes between the
         // header and the footer of a 68-byte container.
         put32(b, b.size() - 8, 100);
         put32(b, b.size() - 12, crc32(b.data() + b.size() - 8, 6));
       },
       Stop::Footer},
      {"index indicator", none, [](Bytes& b, const Layout& l) { b[l.IndexAt] = 1; }, Stop::Index},
      {"index CRC and a bad block",
       [](Stream& s) { s.Blocks[0].Flags = 0; },
       [](Bytes& b, const Layout& l) { b[l.IndexAt + l.IndexBytes - 1] ^= 1; },
       Stop::Index},
      {"no records", [](Stream& s) { s.Records = 0; }, {}, Stop::Index},
      {"65,537 records", [](Stream& s) { s.Records = 65537; }, {}, Stop::Index},
      {"record count padded", [](Stream& s) { s.PaddedRecords = true; }, {}, Stop::Index},
      {"a record without a block", [](Stream& s) { s.Records = 2; }, {}, Stop::BlockHeader, 0},
      {"unpadded size below 8", [](Stream& s) { s.Blocks[0].IndexU = 7; }, {}, Stop::Index},
      {"unpadded size past the index",
       [](Stream& s) { s.Blocks[0].IndexU = 1000; },
       {},
       Stop::Index},
      {"uncompressed size 0", [](Stream& s) { s.Blocks[0].IndexD = 0; }, {}, Stop::Index},
      {"uncompressed sizes above expected",
       [](Stream& s) {
         // Block 1 would bring the total to 102 against 101 expected. Its record fails before its
         // header is read, so the last read is block 0's header.
         s.Blocks = {Block{}, Block{.D = 2}};
       },
       {},
       Stop::BlockHeader,
       0,
       {},
       101},
      {"header size byte 0", [](Stream& s) { s.Blocks[0].SizeByte = 0; }, {}, Stop::SizeByte},
      {"header not smaller than the block",
       [](Stream& s) { s.Blocks[0].SizeByte = 8; },
       {},
       Stop::SizeByte},
      {"block header CRC",
       none,
       [](Bytes& b, const Layout& l) { b[l.BlockAt[0] + 2] ^= 1; },
       Stop::BlockHeader},
      {"sizes not recorded", [](Stream& s) { s.Blocks[0].Flags = 0x00; }, {}, Stop::BlockHeader},
      {"two filters", [](Stream& s) { s.Blocks[0].Flags = 0xC1; }, {}, Stop::BlockHeader},
      {"reserved flag bit", [](Stream& s) { s.Blocks[0].Flags = 0xC4; }, {}, Stop::BlockHeader},
      {"compressed size disagrees with the index",
       [](Stream& s) { s.Blocks[0].HeaderK = 12; },
       {},
       Stop::BlockHeader},
      {"compressed size padded",
       [](Stream& s) { s.Blocks[0].PaddedK = true; },
       {},
       Stop::BlockHeader},
      {"uncompressed size disagrees with the index",
       [](Stream& s) { s.Blocks[0].HeaderD = 99; },
       {},
       Stop::BlockHeader},
      {"delta filter", [](Stream& s) { s.Blocks[0].Filter = 0x03; }, {}, Stop::BlockHeader},
      {"x86 filter", [](Stream& s) { s.Blocks[0].Filter = 0x04; }, {}, Stop::BlockHeader},
      {"two property bytes", [](Stream& s) { s.Blocks[0].PropsSize = 2; }, {}, Stop::BlockHeader},
      {"dictionary code 29", [](Stream& s) { s.Blocks[0].Prop = 29; }, {}, Stop::BlockHeader},
      {"non-zero header padding",
       [](Stream& s) { s.Blocks[0].PadByte = 1; },
       {},
       Stop::BlockHeader},
      {"stream padding before the index",
       [](Stream& s) { s.GapAfterBlocks = 4; },
       {},
       Stop::BlockHeader},
      {"expected one more", none, {}, Stop::BlockHeader, 0, {}, 101},
      {"expected one less", none, {}, Stop::Index, 0, {}, 99},
      {"non-zero index padding", [](Stream& s) { s.IndexPad = 1; }, {}, Stop::BlockHeader},
  };
  // Each case builds afresh from a default Stream, so no edit carries into the next case.
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    c.shape(s);
    Layout l;
    Bytes b = build(s, &l);
    if (c.bytes) c.bytes(b, l);
    recordingReader r(b);
    const std::int64_t size = c.size.value_or(static_cast<std::int64_t>(b.size()));
    const std::int64_t expected = c.expected.value_or(static_cast<std::int64_t>(l.Sum));
    const std::string err = testing::ErrorOf([&] { CheckXZ(r, size, expected); });
    if (c.stop == Stop::Accepted) {
      EXPECT_EQ(err, "(no error)");
      continue;
    }
    EXPECT_EQ(err, kRefused);
    // The footer is always the last 12 bytes of what build returned.
    const std::size_t footer = b.size() - 12;
    std::optional<std::pair<std::uint64_t, std::size_t>> want;
    switch (c.stop) {
      // For refusals that happen before any read, last stays empty, matching the empty want.
      case Stop::NoRead:
        break;
      case Stop::Header:
        want = {0, 12};
        break;
      case Stop::Footer:
        want = {footer, 12};
        break;
      case Stop::Index:
        want = {l.IndexAt, l.IndexBytes};
        break;
      case Stop::SizeByte:
        want = {l.BlockAt[c.block], 1};
        break;
      case Stop::BlockHeader:
        want = {l.BlockAt[c.block], l.HeaderBytes[c.block]};
        break;
      case Stop::Accepted:
        break;
    }
    EXPECT_EQ(r.last, want);
  }
}

// Both limits are inclusive and only structure is read. 65536 blocks, the most records allowed,
// are accepted, and so is one block promising exactly 2^36 output bytes.
TEST(CheckXZTest, BoundsOfRecordsAndOutput) {
  Stream many;
  // Each record encodes in two bytes (unpadded 21, uncompressed 1), so the index stays far below
  // the 1 MiB limit.
  many.Blocks.assign(65536, Block{.K = 1, .D = 1});
  Bytes b = build(many);
  BytesReaderAt r(b);
  EXPECT_EQ(testing::ErrorOf([&] { CheckXZ(r, static_cast<std::int64_t>(b.size()), 65536); }),
            "(no error)");

  Stream big;
  big.Blocks = {Block{.D = std::uint64_t{1} << 36}};
  Bytes b2 = build(big);
  BytesReaderAt r2(b2);
  EXPECT_EQ(testing::ErrorOf(
                [&] { CheckXZ(r2, static_cast<std::int64_t>(b2.size()), std::int64_t{1} << 36); }),
            "(no error)");
}

// A size of 64 and an expected 100 pass the argument checks, so the header read is attempted and
// its Error must come back as the refusal message.
TEST(CheckXZTest, AReadFailureIsTheSameRefusal) {
  struct failing final : ReaderAt {
    std::size_t ReadAt(std::span<std::uint8_t>, std::uint64_t) override {
      throw Error("read x: input/output error");
    }
  } r;
  EXPECT_EQ(testing::ErrorOf([&] { CheckXZ(r, 64, 100); }), kRefused);
}

// Files made by the xz tool: with several threads it records both sizes in every block header,
// with one it does not.
TEST(CheckXZTest, FilesOfTheXzTool) {
  testing::TempDir dir;
  const std::string plain = dir.File("data");
  std::mt19937 rng(7);
  // 1.5 MiB of data, the first half random and the second half zero, so 512 KiB blocks yield
  // several blocks.
  std::string data(3 << 19, '\0');
  for (std::size_t i = 0; i < data.size() / 2; ++i) data[i] = static_cast<char>(rng());
  std::ofstream(plain, std::ios::binary) << data;
  struct Tool {
    std::string options;
    bool accepted;
  };
  // Accepted: multi-threaded output with the default, CRC-32 and SHA-256 checks. Refused: no
  // check, single-threaded output whose headers lack the sizes, and a two-filter chain.
  for (const Tool& t : {Tool{"-T2 --block-size=512KiB", true},
                        Tool{"-T2 --block-size=512KiB -C crc32", true},
                        Tool{"-T2 --block-size=512KiB -C sha256", true},
                        Tool{"-T2 --block-size=512KiB -C none", false},
                        Tool{"-T1", false},
                        Tool{"-T2 --block-size=512KiB --x86 --lzma2", false}}) {
    SCOPED_TRACE(t.options);
    const std::string out = dir.File("data.xz");
    // Removes the previous run's output before xz writes the next file.
    std::remove(out.c_str());
    // Needs an xz binary on the PATH; -k keeps the input and -c writes to standard output.
    ASSERT_EQ(std::system(("xz -1 -k -c " + t.options + " " + plain + " > " + out).c_str()), 0);
    platform::File f = platform::OpenRead(out);
    FileReaderAt r(f);
    const auto size = static_cast<std::int64_t>(f.Size());
    const auto length = static_cast<std::int64_t>(data.size());
    EXPECT_EQ(testing::ErrorOf([&] { CheckXZ(r, size, length); }),
              t.accepted ? "(no error)" : kRefused);
    if (t.accepted) {
      // The same accepted file promising one extra byte must be refused, showing the index total
      // is compared exactly.
      EXPECT_EQ(testing::ErrorOf([&] { CheckXZ(r, size, length + 1); }), kRefused);
    }
  }
}

}  // namespace
}  // namespace molv::provisionmedia
