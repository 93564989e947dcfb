#include "media/burn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "core/encoding.h"
#include "core/error.h"
#include "media/failure.h"
#include "media/nvme.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "testing/testing.h"

namespace molv::media {
namespace {

using molv::testing::ErrorOf;
using molv::testing::TempDir;

class memorySource final : public provisionByteSource {
 public:
  explicit memorySource(std::size_t n, std::size_t step = SIZE_MAX) : left_(n), step_(step) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), left_, step_});
    std::memset(buffer.data(), 0x5a, n);
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_, step_;
};

class recordingSink final : public provisionByteSink {
 public:
  explicit recordingSink(std::size_t shortAt = SIZE_MAX) : shortAt_(shortAt) {}
  std::size_t Write(std::span<const std::uint8_t> data) override {
    aligned = aligned && reinterpret_cast<std::uintptr_t>(data.data()) % kCopyAlign == 0;
    chunks.push_back(data.size());
    total += data.size();
    return total >= shortAt_ ? data.size() - 1 : data.size();
  }
  bool aligned = true;
  std::vector<std::size_t> chunks;
  std::size_t total = 0;

 private:
  std::size_t shortAt_;
};

std::string failureOf(const provisionCopy& c) {
  if (!c.failure) return "(no error)";
  return ErrorOf([&] { std::rethrow_exception(c.failure); });
}

TEST(CopyEngine, CopiesInAlignedChunksAndStopsAtTheFirstFailure) {
  const Context ctx = Context::Background();
  const std::int64_t n = (std::int64_t{9} << 20) + 512;
  memorySource dribble(static_cast<std::size_t>(n), 1000);  // reads are filled across calls
  recordingSink sink;
  const provisionCopy whole = copyProvisionBytes(ctx, sink, dribble, n);
  EXPECT_EQ(failureOf(whole), "(no error)");
  EXPECT_EQ(whole.bytes, n);
  EXPECT_EQ(sink.chunks, (std::vector<std::size_t>{kCopyChunk, kCopyChunk, (1 << 20) + 512}));
  EXPECT_TRUE(sink.aligned);

  memorySource shortSource(100);
  recordingSink s2;
  const provisionCopy early = copyProvisionBytes(ctx, s2, shortSource, 200);
  EXPECT_EQ(failureOf(early), "unexpected EOF");
  EXPECT_EQ(early.bytes, 0);

  memorySource big(10 << 20);
  recordingSink shortSink(kCopyChunk + 1);
  const provisionCopy cut = copyProvisionBytes(ctx, shortSink, big, 10 << 20);
  EXPECT_EQ(failureOf(cut), "short write");
  EXPECT_EQ(cut.bytes, std::int64_t{8 << 20} - 1);

  const Context ended = Context::WithCancel(ctx);
  ended.Cancel();
  memorySource any(10);
  recordingSink s3;
  EXPECT_EQ(failureOf(copyProvisionBytes(ended, s3, any, 10)), "context canceled");
}

// An in-memory card that logs the writer's calls.
class fakeTarget final : public provisionWriteTarget {
 public:
  explicit fakeTarget(ProvisionMedia m) : media(std::move(m)) {}
  void Close() override { log += "close "; }
  ProvisionMedia Identity(const Context&) override {
    log += "identity ";
    if (written >= changeAfter) ++media.Bytes;
    return media;
  }
  void Invalidate() override { log += "invalidate "; }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    for (auto& b : buffer) b = card[position++];
    return buffer.size();
  }
  bool Release(const Context&) override {
    log += "release ";
    return true;
  }
  std::int64_t Seek(std::int64_t offset, int) override {
    log += "seek" + std::to_string(offset) + " ";
    position = offset;
    return offset;
  }
  void Sync() override { log += "sync "; }
  std::size_t Write(std::span<const std::uint8_t> data) override {
    for (auto b : data) card[position++] = b;
    written += static_cast<std::int64_t>(data.size());
    return data.size();
  }

  ProvisionMedia media;
  std::map<std::int64_t, std::uint8_t> card;
  std::int64_t position = 0, written = 0, changeAfter = INT64_MAX;
  std::string log;
};

ProvisionMedia smallCard() {
  return {.SchemaVersion = 2,
          .Device = R"(\\.\PhysicalDrive4)",
          .Bytes = 1 << 20,
          .Serial = "S\n4",
          .Product = "Reader",
          .TreePath = "t",
          .Platform = "windows",
          .SectorBytes = 512,
          .Generation = "g/1"};
}

struct imageFile {
  TempDir dir;
  std::string path = dir.File("image");
  std::string content = std::string(8192, '\0') + std::string(4096, 'x');
  provision::provisionPrepared receipt;
  imageFile() {
    std::ofstream(path, std::ios::binary) << content;
    receipt.ImageBytes = static_cast<std::int64_t>(content.size());
    receipt.ImageSHA256 = crypto::Sha256Hex(content);
  }
};

TEST(WriteImage, WritesReadsBackAndReleasesInOrder) {
  imageFile image;
  platform::File source = platform::OpenRead(image.path);
  fakeTarget target(smallCard());
  std::ostringstream progress;
  const provisionFlashResult r = writeProvisionImage(
      Context::Background(), source, target, progress, image.receipt, target.media);
  EXPECT_EQ(target.log,
            "identity seek0 sync identity invalidate seek0 seek0 identity release close close ");
  EXPECT_EQ(progress.str(),
            "Writing the exact recorded SD card: Reader S?4\n"
            "Reading back and verifying every written image byte.\n");
  EXPECT_EQ(json::Encode(r),
            R"({"flashed":true,"readbackVerified":true,"safeToRemove":true,"ejected":true,)"
            R"("device":"\\\\.\\PhysicalDrive4","serial":"S\n4","imageSHA256":")" +
                image.receipt.ImageSHA256 +
                R"(","writtenBytes":12288,"physicalBootQualified":false})");
  EXPECT_EQ(target.card.at(8192), 'x');
}

TEST(WriteImage, RefusalsAndFailuresCloseTheTarget) {
  imageFile image;
  struct writeCase {
    std::string name;
    std::function<void(fakeTarget&, provision::provisionPrepared&)> change;
    std::string error;
  } cases[] = {
      {"sector size",
       [](fakeTarget& t, auto&) { t.media.SectorBytes = 4096; },
       "invalid bounded image/sector identity"},
      {"odd length",
       [](fakeTarget&, auto& r) { r.ImageBytes = 12289; },
       "invalid bounded image/sector identity"},
      {"larger than the card",
       [](fakeTarget& t, auto&) { t.media.Bytes = 8192; },
       "invalid bounded image/sector identity"},
      {"SD plan",
       [](fakeTarget&, auto& r) {
         r.SD.emplace();
         r.SD->DiskBytes = 1 << 21;
       },
       "standalone SD plan is for another card capacity"},
      {"Pi plan",
       [](fakeTarget&, auto& r) { r.Pi = provisionmedia::PiPlan{}; },
       "Pi plan belongs to another capacity"},
      {"identity changes",
       [](fakeTarget& t, auto&) { t.changeAfter = 1; },
       "card identity changed; refusing further disk access"},
      {"source differs",
       [](fakeTarget&, auto& r) { r.ImageSHA256 = std::string(64, 'a'); },
       "SD write incomplete or source changed; do not boot this card"},
  };
  for (auto& c : cases) {
    platform::File source = platform::OpenRead(image.path);
    fakeTarget target(smallCard());
    const ProvisionMedia admitted = target.media;
    provision::provisionPrepared receipt = image.receipt;
    c.change(target, receipt);
    std::ostringstream progress;
    EXPECT_EQ(ErrorOf([&] {
                writeProvisionImage(Context::Background(),
                                    source,
                                    target,
                                    progress,
                                    receipt,
                                    c.name == "identity changes" ? admitted : target.media);
              }),
              c.error)
        << c.name;
    EXPECT_TRUE(target.log.ends_with("close ")) << c.name;
  }
}

TEST(FailureRecords, TailsAndHeadsKeepTheirBytes) {
  provisionOutputTail tail;
  EXPECT_EQ(tail.Write(std::string(3000, 'a')), 3000u);
  EXPECT_EQ(tail.String(), std::string(2048, 'a'));
  provisionOutputTail two;
  two.Write(std::string(1000, 'a'));
  two.Write(std::string(1500, 'b'));
  EXPECT_EQ(two.String(), std::string(548, 'a') + std::string(1500, 'b'));

  // A two-byte character across the 1,024-byte mark is left out whole.
  const std::string text = std::string(1023, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(provisionFailureRecord(Error(text)).error, std::string(1023, 'x'));
  EXPECT_EQ(provisionTextHead("short", 1024), "short");
}

TEST(FailureRecords, ARetainedFailureKeepsTheFirstAndLastBytes) {
  TempDir dir;
  const std::string setup = dir.File("setup");
  privatefile::EnsureDir(setup);
  const std::string text = std::string(2047, 'e') + "\x01" + std::string(2952, 'f');
  const provisionWriterError failure(
      text, nullptr, std::string(7952, 'o') + std::string(2048, 'd'));
  const Error wrapped("outer", std::make_exception_ptr(failure));
  retainProvisionFlashFailure(setup, wrapped, std::string(64, 'a'));
  const std::vector<std::string> names = platform::ListDir(setup);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("flash-failure-") && names[0].ends_with(".json") &&
              names[0].size() == 14 + 16 + 5);
  json::Value v;
  json::Decode(platform::ReadBounded(platform::Join(setup, names[0]), 1 << 20).Data, v);
  const json::Object& o = v.GetObject();
  EXPECT_EQ(o.at("error").GetString(), "outer: " + std::string(2041, 'e'));
  EXPECT_EQ(o.at("details").GetString(), std::string(2048, 'd'));
  EXPECT_EQ(o.at("safeToRemove").GetBool(), false);
  EXPECT_EQ(o.at("schemaVersion").GetNumber(), 1);
}

TEST(NVMeMedia, ValidateTellsSupportedDrives) {
  const ProvisionNVMeMedia good{.SchemaVersion = 1,
                                .Platform = "darwin",
                                .Device = "/dev/disk4",
                                .Bytes = std::int64_t{16} << 40,
                                .Serial = "S",
                                .Product = "P",
                                .TreePath = "T",
                                .Generation = "G",
                                .Transport = "USB"};
  constexpr std::string_view kExact =
      "expected an exact supported external NVMe/enclosure identity";
  constexpr std::string_view kInvalid = "invalid external NVMe identity";
  struct nvmeCase {
    std::function<void(ProvisionNVMeMedia&)> change;
    std::string_view error;
  } cases[] = {
      {[](auto&) {}, "(no error)"},
      {[](auto& m) { m.Platform = "windows"; }, kExact},
      {[](auto& m) { m.Platform = "linux"; }, kExact},
      {[](auto& m) { m.Device = "/dev/disk0"; }, kExact},
      {[](auto& m) { m.Bytes = 11811159552; }, kExact},
      {[](auto& m) { m.Bytes = 11811160064; }, "(no error)"},
      {[](auto& m) { m.Bytes = 17592186044928; }, kExact},
      {[](auto& m) { m.Transport = "usb"; }, kExact},
      {[](auto& m) { m.Transport = "Thunderbolt"; }, "(no error)"},
      {[](auto& m) { m.Serial = std::string(2049, 's'); }, kInvalid},
      {[](auto& m) { m.Product = "a\nb"; }, kInvalid},
      {[](auto& m) { m.Generation = std::string("a\0b", 3); }, kInvalid},
  };
  for (const auto& c : cases) {
    ProvisionNVMeMedia m = good;
    c.change(m);
    EXPECT_EQ(ErrorOf([&] { m.Validate(); }), c.error) << json::Encode(m);
  }
  EXPECT_EQ(ErrorOf([] { listDirectNVMeMedia(Context::Background()); }),
            "direct NVMe media admission awaits the portable writer integration; save a "
            "capacity-bound .molv plan");
  EXPECT_EQ(ErrorOf([] { inspectDirectNVMeMedia(Context::Background(), "/dev/disk4"); }),
            "native direct NVMe writer is not qualified on this host");
}

}  // namespace
}  // namespace molv::media
