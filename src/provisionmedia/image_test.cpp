/*
 * Tests Prepare and HashImage end to end. Each case builds a test base in memory with the internal
 * helpers, compresses it with the xz tool and runs Prepare. The result is compared with an
 * expected image made separately, by personalising the base's volume with PersonalizeFAT. A table
 * of failures runs one base per case through shape edits, edits before compression and byte
 * corruption after it, and requires the exact error text and no output file. Further tests cover
 * refused source and output paths, cancellation before and during preparation, and hashing of a
 * sparse file.
 */
#include "provisionmedia/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/testing/fifo_at_open.h"
#include "privatefile/file.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/testing/base.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

using Bytes = std::vector<std::uint8_t>;
using internal::TestBase;

const std::string kConfig = R"({"schemaVersion":1,"device":"test"})";
// With -T2 and a 4 MiB block size xz splits the stream into separately sized blocks; the failure
// table shows that the single-threaded form is refused.
constexpr char kXZOptions[] = "-1 -T2 --block-size=4MiB";

Bytes configBytes() { return Bytes(kConfig.begin(), kConfig.end()); }

// Sizes the buffer from the file's length before reading, so it returns the whole file as bytes.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes out(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// Compresses image with the xz tool into path.
void compress(const std::string& path, const Bytes& image, const std::string& options) {
  // The raw image is written beside path with a .raw suffix and removed once xz has written its
  // output.
  internal::WriteFile(path + ".raw", image);
  ASSERT_EQ(std::system(("xz -c " + options + " " + path + ".raw > " + path).c_str()), 0);
  std::filesystem::remove(path + ".raw");
}

// The finished image Prepare must make of image.
Bytes personalised(Bytes image, const TestBase& shape) {
  // Cuts the kFATVolumeBytes at OffsetBytes out of the base, personalises them with the test
  // configuration and puts them back, giving the expected output without going through Prepare.
  const Bytes volume(image.begin() + static_cast<std::ptrdiff_t>(shape.OffsetBytes),
                     image.begin() + static_cast<std::ptrdiff_t>(shape.OffsetBytes) +
                         static_cast<std::ptrdiff_t>(kFATVolumeBytes));
  const Bytes personal = PersonalizeFAT(volume, configBytes());
  std::copy(personal.begin(),
            personal.end(),
            image.begin() + static_cast<std::ptrdiff_t>(shape.OffsetBytes));
  return image;
}

TEST(PrepareTest, MakesTheCheckedPersonalisedImage) {
  testing::TempDir dir;
  // 40 << 20 is 40 MiB; the other fields keep their defaults.
  const TestBase shape{.ImageBytes = 40 << 20};
  const Bytes base = internal::BuildTestBase(shape);
  const std::string source = dir.File("base.img.xz");
  compress(source, base, kXZOptions);
  const std::string output = dir.File("installer.img");
  const std::string digest = Prepare(
      Context::Background(), source, output, configBytes(), internal::TestDescriptor(base, shape));
  const Bytes want = personalised(base, shape);
  EXPECT_EQ(digest, crypto::Sha256Hex(want));
  EXPECT_EQ(readAll(output), want);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  // Prepare must create the output as private: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the first chunk, the volume, the data chunk and the last chunk are stored: the zero
  // chunks between were never written.
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{28} << 20);
}

// name labels the case in the trace; shape edits the TestBase before the base is built; before
// edits the image, descriptor, configuration or xz options before compression; corrupt, when set,
// edits the compressed bytes; error is the exact text Prepare must throw.
struct Failure {
  std::string name;
  std::function<void(TestBase&)> shape;
  std::function<void(Bytes& image, Descriptor&, Bytes& config, std::string& options)> before;
  std::function<void(Bytes& compressed)> corrupt;
  std::string error;
};

TEST(PrepareTest, EachFailureLeavesNoOutput) {
  auto asIs = [](TestBase&) {};
  auto nothing = [](Bytes&, Descriptor&, Bytes&, std::string&) {};
  // Adapts an edit of the descriptor alone to the signature of before.
  auto descriptor = [](std::function<void(Descriptor&)> f) {
    return [f](Bytes&, Descriptor& d, Bytes&, std::string&) { f(d); };
  };
  // Cases that edit the image recompute ImageSHA256 from it, so the digest check passes and the
  // later check named by the error is reached; 262,145 bytes is one past 256 KiB.
  const std::vector<Failure> failures = {
      {"descriptor layout",
       asIs,
       descriptor([](Descriptor& d) { d.Bytes = 1 << 20; }),
       {},
       "unsupported signed configuration-partition layout"},
      {"descriptor identity",
       asIs,
       descriptor([](Descriptor& d) { d.FactoryReleaseId = std::string(64, 'A'); }),
       {},
       "signed configuration-partition identity required"},
      {"empty configuration",
       asIs,
       [](Bytes&, Descriptor&, Bytes& c, std::string&) { c.clear(); },
       {},
       "provisioning configuration exceeds bounds"},
      {"configuration of 262,145 bytes",
       asIs,
       [](Bytes&, Descriptor&, Bytes& c, std::string&) { c.assign(262145, 'x'); },
       {},
       "provisioning configuration exceeds bounds"},
      {"single-threaded xz file",
       asIs,
       [](Bytes&, Descriptor&, Bytes&, std::string& o) { o = "-1 -T1"; },
       {},
       "unsupported or malformed bounded XZ image"},
      {"index one sector longer than signed",
       asIs,
       descriptor([](Descriptor& d) { d.ImageBytes -= 512; }),
       {},
       "unsupported or malformed bounded XZ image"},
      {"corrupt data in the first block",
       asIs,
       nothing,
       [](Bytes& c) { c[200] ^= 0x55; },
       "compressed image is truncated or corrupt"},
      {"wrong check of the last block",
       asIs,
       nothing,
       [](Bytes& c) {
         // The xz stream footer ends with backward size (4 bytes), stream flags (2) and magic (2),
         // so size - 8 starts the backward size, read here from its three low bytes; the index is
         // (backward + 1) × 4 bytes just before the 12-byte footer, so the byte before the index
         // is the last byte of the last block's check field, and flipping a bit there shows only
         // when that check is compared.
         const std::uint32_t backward =
             c[c.size() - 8] | c[c.size() - 7] << 8 | c[c.size() - 6] << 16;
         c[c.size() - 12 - (backward + 1) * 4 - 1] ^= 1;
       },
       "compressed image exceeds its signed target or fails transport verification"},
      {"digest",
       asIs,
       descriptor([](Descriptor& d) { d.ImageSHA256 = std::string(64, '0'); }),
       {},
       "decompressed image differs from its signed target"},
      {"damaged backup GPT",
       asIs,
       [](Bytes& image, Descriptor& d, Bytes&, std::string&) {
         // Zeroes the first byte of the last sector, where the backup GPT header lies, then
         // re-signs so only the header comparison fails.
         image[image.size() - 512] = 0;
         d.ImageSHA256 = crypto::Sha256Hex(image);
       },
       {},
       "configuration image GPT header differs"},
      {"volume made for another offset",
       [](TestBase& s) { s.HiddenSectors = 4096; },
       nothing,
       {},
       "FAT hidden-sector identity differs from signed layout"},
      {"volume not inert",
       asIs,
       [](Bytes& image, Descriptor& d, Bytes&, std::string&) {
         // One byte 1 MiB + 0x8240 into the image is set to 'X' and the digest re-signed, so the
         // image is validly signed but its configuration partition stops matching the template.
         image[(1 << 20) + 0x8240] = 'X';
         d.ImageSHA256 = crypto::Sha256Hex(image);
       },
       {},
       "signed configuration partition is not the inert FAT16 template"},
  };
  testing::TempDir dir;
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    TestBase shape;
    f.shape(shape);
    Bytes image = internal::BuildTestBase(shape);
    Descriptor d = internal::TestDescriptor(image, shape);
    Bytes config = configBytes();
    std::string options = kXZOptions;
    f.before(image, d, config, options);
    const std::string source = dir.File("base.img.xz");
    std::filesystem::remove(source);
    compress(source, image, options);
    if (f.corrupt) {
      Bytes compressed = readAll(source);
      f.corrupt(compressed);
      std::filesystem::remove(source);
      internal::WriteFile(source, compressed);
    }
    const std::string output = dir.File("out.img");
    EXPECT_EQ(testing::ErrorOf([&] { Prepare(Context::Background(), source, output, config, d); }),
              f.error);
    // Every refusal, whichever stage it comes from, must leave no output behind.
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

TEST(PrepareTest, SourceAndOutputFiles) {
  testing::TempDir dir;
  const TestBase shape;
  const Bytes base = internal::BuildTestBase(shape);
  const Descriptor d = internal::TestDescriptor(base, shape);
  const std::string source = dir.File("base.img.xz");
  compress(source, base, kXZOptions);
  const std::string output = dir.File("out.img");
  auto prepare = [&](const std::string& from, const std::string& to) {
    return testing::ErrorOf([&] { Prepare(Context::Background(), from, to, configBytes(), d); });
  };
  EXPECT_EQ(prepare(dir.File("missing.xz"), output),
            "open " + dir.File("missing.xz") + ": no such file or directory");
  EXPECT_EQ(prepare(dir.Path().string(), output), "bounded regular compressed image required");
  const std::string huge = dir.File("huge.xz");
  internal::WriteFile(huge, {});
  // A sparse file one byte over 32 GiB (1 << 35) is past the size bound.
  std::filesystem::resize_file(huge, (std::uintmax_t{1} << 35) + 1);
  EXPECT_EQ(prepare(huge, output), "bounded regular compressed image required");
  // The base's cache entry was checked just before it is opened here: a FIFO put there since is
  // refused at once instead of waiting for a writer.
  const std::string fifo = dir.File("fifo.xz");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    const platform::testing::WaitLimit limit;
    EXPECT_EQ(prepare(fifo, output), "bounded regular compressed image required");
  }
  // None of these refusals created the output.
  EXPECT_FALSE(std::filesystem::exists(output));

  internal::WriteFile(output, Bytes{'k', 'e', 'e', 'p'});
  // An existing output is not replaced: the open fails with the file-exists message and the old
  // bytes stay.
  EXPECT_EQ(prepare(source, output), "open " + output + ": file exists");
  EXPECT_EQ(readAll(output), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(PrepareTest, CancellingStopsDecompressionAndLeavesNoOutput) {
  testing::TempDir dir;
  // Large enough that decompression and hashing take a while.
  const TestBase shape{.ImageBytes = 160 << 20, .DataBytes = 4 << 20};
  const Bytes base = internal::BuildTestBase(shape);
  const std::string source = dir.File("base.img.xz");
  compress(source, base, kXZOptions);
  const std::string output = dir.File("out.img");
  const Descriptor d = internal::TestDescriptor(base, shape);

  // A context cancelled before the call stops Prepare, which leaves no output.
  EXPECT_EQ(testing::ErrorOf([&] {
              Context ctx = Context::WithCancel(Context::Background());
              ctx.Cancel();
              Prepare(ctx, source, output, configBytes(), d);
            }),
            "context canceled");
  EXPECT_FALSE(std::filesystem::exists(output));

  Context ctx = Context::WithCancel(Context::Background());
  // Cancels as soon as Prepare has created the output, so the cancellation lands mid-work and the
  // output must then be deleted.
  std::thread canceller([&] {
    while (!std::filesystem::exists(output))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ctx.Cancel();
  });
  const std::string err = testing::ErrorOf([&] { Prepare(ctx, source, output, configBytes(), d); });
  canceller.join();
  EXPECT_EQ(err, "context canceled");
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(HashImageTest, HolesHashAsZerosAndTheContextStopsIt) {
  testing::TempDir dir;
  const std::string path = dir.File("sparse.img");
  // 13 MiB spans four 4 MiB chunks, the last only partly; three bytes are set, at the start, at 5
  // MiB + 7 and at the end.
  Bytes want(13 << 20);
  for (std::size_t at : {std::size_t{0}, std::size_t{5 << 20} + 7, want.size() - 1})
    want[at] = 0x77;
  {
    // Writing only the three non-zero bytes leaves the rest unwritten, as holes where the file
    // system supports them.
    platform::File f = privatefile::Create(path);
    f.WriteAt(std::as_bytes(std::span(want.data(), 1)), 0);
    f.WriteAt(std::as_bytes(std::span(want.data() + (5 << 20) + 7, 1)), (5 << 20) + 7);
    f.WriteAt(std::as_bytes(std::span(want.data() + want.size() - 1, 1)), want.size() - 1);
    f.Close();
  }
  platform::File f = platform::OpenRead(path);
  EXPECT_EQ(HashImage(Context::Background(), f), crypto::Sha256Hex(want));
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  // With the context cancelled first, HashImage fails before its first chunk.
  EXPECT_EQ(testing::ErrorOf([&] { HashImage(ctx, f); }), "context canceled");
}

}  // namespace
}  // namespace molv::provisionmedia
