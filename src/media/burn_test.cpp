/*
 * Tests of the copy engine, the sparse-file source, the write sequence, the checked open of the
 * prepared image, the result context's cancel file and the failure records. The fakes do the work:
 * memorySource hands out 0x5a bytes, recordingSink records chunk sizes and alignment,
 * cancellingSource makes the cancel file partway through, and fakeTarget logs each call as a word,
 * so call order is checked by comparing one string. The table tests change one thing per case from
 * a setup that passes and compare the exact error text.
 */
#include "media/burn.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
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

// Gives n bytes of 0x5a, at most step per call, and then 0. A small step makes the copy's readFull
// loop many times to fill one window.
class memorySource final : public provisionByteSource {
 public:
  explicit memorySource(std::size_t n, std::size_t step = SIZE_MAX) : left_(n), step_(step) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    // The buffer, the bytes left and the step all bound a read; once left_ is 0 the read returns
    // 0, which the copy reports as a short source.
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
    // Once any chunk starts off a kCopyAlign boundary, aligned stays false.
    aligned = aligned && reinterpret_cast<std::uintptr_t>(data.data()) % kCopyAlign == 0;
    chunks.push_back(data.size());
    total += data.size();
    // Once the running total reaches shortAt_, the sink takes one byte less than it was given.
    // With shortAt_ = kCopyChunk + 1, the first 4 MiB write brings the total to 4,194,304, which
    // is below 4,194,305, so it is taken whole; the second brings it to 8 MiB, so 4 MiB − 1 is
    // taken.
    return total >= shortAt_ ? data.size() - 1 : data.size();
  }
  bool aligned = true;
  std::vector<std::size_t> chunks;
  std::size_t total = 0;

 private:
  std::size_t shortAt_;
};

// Gives the failure's message text, so expectations compare plain strings.
std::string failureOf(const provisionCopy& c) {
  if (!c.failure) return "(no error)";
  return ErrorOf([&] { std::rethrow_exception(c.failure); });
}

TEST(CopyEngine, CopiesInAlignedChunksAndStopsAtTheFirstFailure) {
  const Context ctx = Context::Background();
  // 9 MiB + 512 is two full 4 MiB chunks followed by 1 MiB + 512. With no digest the copy uses a
  // single window.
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
  // readFull gets only 100 of the 200 bytes and the copy throws before anything is written, so
  // bytes stays 0.
  const provisionCopy early = copyProvisionBytes(ctx, s2, shortSource, 200);
  EXPECT_EQ(failureOf(early), "unexpected EOF");
  EXPECT_EQ(early.bytes, 0);

  memorySource big(10 << 20);
  recordingSink shortSink(kCopyChunk + 1);
  const provisionCopy cut = copyProvisionBytes(ctx, shortSink, big, 10 << 20);
  EXPECT_EQ(failureOf(cut), "short write");
  // 4 MiB counted from the first chunk plus 4 MiB − 1 from the short second, after which the copy
  // stops.
  EXPECT_EQ(cut.bytes, std::int64_t{8 << 20} - 1);

  const Context ended = Context::WithCancel(ctx);
  // Cancelled before the call, so the first ctx.Check throws before any chunk is read.
  ended.Cancel();
  memorySource any(10);
  recordingSink s3;
  EXPECT_EQ(failureOf(copyProvisionBytes(ended, s3, any, 10)), "context canceled");
}

// Sparse files of several shapes: the holes read as the zeros they hold, and a file shorter than
// the length asked for is a short source.
TEST(CopyEngine, AFileReadsTheSameWhereverItsHolesLie) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct sparseCase {
    std::string name;
    std::size_t length;
    std::vector<std::pair<std::size_t, std::size_t>> data;  // offset, bytes of 0xa5
  } cases[] = {
      {"only data", 5 * kMiB, {{0, 5 * kMiB}}},
      {"only a hole", 9 * kMiB, {}},
      {"data, a long hole, data", 13 * kMiB, {{0, 4096}, {11 * kMiB + 512, 8192}}},
      {"a hole at the end", 6 * kMiB + 4096, {{100, 3 * kMiB}}},
      {"data inside a chunk", 4 * kMiB, {{kMiB, 1}}},
  };
  // Each case writes only its data spans and then truncates to the length, so the rest of the file
  // is never written. Whether it becomes holes is up to the file system; content mirrors the file
  // in memory.
  for (const sparseCase& c : cases) {
    TempDir dir;
    const std::string path = dir.File("sparse");
    std::string content(c.length, '\0');
    {
      platform::File out = privatefile::Create(path);
      for (const auto& [at, n] : c.data) {
        std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, '\xa5');
        out.WriteAt(std::as_bytes(std::span(content).subspan(at, n)), at);
      }
      // Truncate extends the file to its full length, leaving the unwritten tail to read as zeros.
      out.Truncate(c.length);
    }
    platform::File file = platform::OpenRead(path);
    const std::string sha = crypto::Sha256Hex(content);
    const auto length = static_cast<std::int64_t>(c.length);
    EXPECT_TRUE(provisionFileMatches(Context::Background(), file, length, sha)) << c.name;
    // Asking 512 bytes past the end fails even though the expected hash includes those zeros: a
    // read past the end returns nothing, so the copy reports a short source instead of hashing
    // zeros.
    EXPECT_FALSE(provisionFileMatches(Context::Background(),
                                      file,
                                      length + 512,
                                      crypto::Sha256Hex(content + std::string(512, '\0'))))
        << c.name;
  }
}

// Hands out bytes and makes the cancel file while the second chunk is being read.
class cancellingSource final : public provisionByteSource {
 public:
  // Fills every request in full with 1s; given_ counts the bytes asked for.
  explicit cancellingSource(std::string cancelFile) : cancelFile_(std::move(cancelFile)) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    given_ += buffer.size();
    // given_ passes kCopyChunk only during the second chunk's read, so the cancel file appears
    // while that chunk is still moving.
    if (given_ > kCopyChunk && !made_) {
      privatefile::Create(cancelFile_);
      made_ = true;
    }
    std::memset(buffer.data(), 1, buffer.size());
    return buffer.size();
  }

 private:
  std::string cancelFile_;
  std::size_t given_ = 0;
  bool made_ = false;
};

// The second chunk still finishes. Before the third, cancelProbes runs the context's probe, which
// sees the file and cancels, and ctx.Check then throws. Relying on the 250 ms watcher alone would
// let an unknown number of further chunks through.
TEST(ResultContext, ACancelFileStopsTheCopyAtTheNextChunk) {
  TempDir dir;
  privatefile::EnsureDir(dir.File("setup"));
  const std::string result = dir.File("setup/result.json");
  // The result file itself must not exist; its directory is made private above.
  const provisionResultContext watched(Context::Background(), result);
  cancellingSource source(result + ".cancel");
  recordingSink sink;
  // The watcher's round is 250 ms; the copy looks for itself before every chunk.
  const provisionCopy copy =
      copyProvisionBytes(watched.Get(), sink, source, std::int64_t{64} * kCopyChunk);
  EXPECT_EQ(failureOf(copy), "context canceled");
  EXPECT_EQ(copy.bytes, std::int64_t{2} * kCopyChunk);
}

// An in-memory card that logs the writer's calls.
class fakeTarget final : public provisionWriteTarget {
 public:
  // Unwritten positions in the card map read as zero because Read uses operator[].
  explicit fakeTarget(ProvisionMedia m) : media(std::move(m)) {}
  void Close() override { call("close"); }
  ProvisionMedia Identity(const Context&) override {
    log += "identity ";
    // From the moment written reaches changeAfter, every Identity call grows Bytes by one, so the
    // media no longer equals what was admitted.
    if (written >= changeAfter) ++media.Bytes;
    return media;
  }
  void Invalidate() override { call("invalidate"); }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    for (auto& b : buffer) {
      // The byte at flipAt reads back with its low bit flipped, which changes the read-back hash.
      b = static_cast<std::uint8_t>(card[position] ^ (position == flipAt ? 1 : 0));
      ++position;
    }
    return buffer.size();
  }
  bool Release(const Context&) override {
    call("release");
    return true;
  }
  std::int64_t Seek(std::int64_t offset, int) override {
    log += "seek" + std::to_string(offset) + " ";
    position = offset;
    return offset;
  }
  void Sync() override { call("sync"); }
  std::size_t Write(std::span<const std::uint8_t> data) override {
    // Throws before storing anything; the copy catches this Error and records it as its failure.
    if (failing == "write") throw Error("device gone");
    for (auto b : data) card[position++] = b;
    written += static_cast<std::int64_t>(data.size());
    return data.size();
  }

  ProvisionMedia media;
  std::map<std::int64_t, std::uint8_t> card;
  std::int64_t position = 0, written = 0, changeAfter = INT64_MAX;
  std::int64_t flipAt = -1;  // the byte that reads back changed
  std::string log;
  std::string failing;  // the call that fails

 private:
  // The name is logged before the throw, so a failing call still appears in the log.
  void call(const std::string& name) {
    log += name + " ";
    if (name == failing) throw Error("device gone");
  }
};

// Serial holds a newline so the progress line shows DisplayFilter replacing it. Bytes is 1 MiB and
// SectorBytes is 512, which passes the sector check.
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

// 8,192 zeros and then 4,096 'x', 12,288 bytes in all, a multiple of 512. The receipt has no SD or
// Pi plan, so the write is the single range {0, 0, 12288}.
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
  // In order: the first identity check, the range's seek, sync, identity, invalidate, the explicit
  // Seek(0, 0), the read-back range's seek, identity, release, the explicit close, and then
  // targetCloser's second close.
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
  // Offset 8192 is the first 'x', so the data past the zeros reached the card.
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
         // A 2 MiB plan against the 1 MiB card fails the capacity check before anything is
         // written.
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
      {"write refused",
       [](fakeTarget& t, auto&) { t.failing = "write"; },
       "SD write incomplete or source changed; do not boot this card"},
      {"flush fails",
       [](fakeTarget& t, auto&) { t.failing = "sync"; },
       "SD flush failed; do not boot this card: device gone"},
      {"cache kept",
       [](fakeTarget& t, auto&) { t.failing = "invalidate"; },
       "cannot establish uncached SD readback: device gone"},
      {"a byte reads back changed",
       [](fakeTarget& t, auto&) { t.flipAt = 8192 + 100; },
       "complete SD readback differs; do not boot this card"},
      {"eject fails",
       [](fakeTarget& t, auto&) { t.failing = "release"; },
       "image verified, but safe removal failed: device gone"},
      {"release fails",
       [](fakeTarget& t, auto&) { t.failing = "close"; },
       "image verified, but device release failed: device gone"},
  };
  // Every case starts from a fresh source, target and receipt, so the changes do not carry over.
  for (auto& c : cases) {
    platform::File source = platform::OpenRead(image.path);
    fakeTarget target(smallCard());
    // Copied before the change. writeProvisionImage takes media by reference, and Identity mutates
    // target.media, so passing target.media would compare the card with itself and always match.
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
    // targetCloser closes on every path; call logs "close" even when it then throws.
    EXPECT_TRUE(target.log.ends_with("close ")) << c.name;
  }
}

// The image is private, 12 KiB, of an SD plan for a 1 MiB card; the receipt check by path is the
// test's own, which changes the image while it is open.
TEST(OpenWriteImage, TheOpenedFileMustBeTheCheckedOne) {
  // The same bytes as imageFile: two zeros sit just before offset 8192 and "xx" just after it.
  const std::string content = std::string(8192, '\0') + std::string(4096, 'x');
  const auto writePrivate = [](const std::string& path, const std::string& text) {
    privatefile::Create(path).Write(text);
  };
  struct openCase {
    std::string name;
    bool presentAtFirst;
    std::function<void(const std::string& image, provision::provisionPrepared&)> check;
    std::string error;
  };
  // presentAtFirst decides whether the open runs early on the re-hash thread or only after the
  // receipt check. The check lambda runs inside the receipt check, between those two points.
  std::vector<openCase> cases = {
      {"unchanged", true, [](auto&, auto&) {}, "(no error)"},
      {"there only at the check",
       false,
       [&](const std::string& image, auto&) { writePrivate(image, content); },
       "(no error)"},
      {"larger than the card",
       true,
       [](auto&, auto& r) { r.SD->DiskBytes = 1 << 21; },
       "prepared image does not fit the admitted card/layout"},
      {"grown after the check",
       true,
       [](const std::string& image, auto&) {
         // The early-opened file now holds 12,289 bytes, which differs from ImageBytes, so the
         // size comparison refuses it.
         std::ofstream(image, std::ios::app | std::ios::binary) << 'y';
       },
       "private prepared image changed while opening"},
      {"checked content differs from the opened",
       true,
       [](auto&, auto& r) { r.ImageSHA256 = std::string(64, 'a'); },
       "opened prepared image differs from verified receipt"},
      {"differs when there only at the check",
       false,
       [&](const std::string& image, auto&) { writePrivate(image, std::string(12288, 'z')); },
       "opened prepared image differs from verified receipt"},
  };
#ifndef _WIN32
  // Windows keeps a file that is open from being replaced.
  cases.push_back({"replaced after the open",
                   true,
                   [&](const std::string& image, auto&) {
                     // The path now names a different file from the one held open, so IdentityOf
                     // differs.
                     writePrivate(image + ".new", content);
                     platform::ReplaceFile(image + ".new", image);
                   },
                   "private prepared image changed while opening"});
#endif
  for (const openCase& c : cases) {
    TempDir dir;
    const std::string image = dir.File("image");
    if (c.presentAtFirst) writePrivate(image, content);
    // The reads inside run only when the open succeeds; a thrown error skips them and is compared
    // below.
    std::string error = ErrorOf([&] {
      auto [file, receipt] = openProvisionWriteImageWith(
          Context::Background(), image, 1 << 20, [&](const std::string& path) {
            provision::provisionPrepared r;
            r.ImageBytes = static_cast<std::int64_t>(content.size());
            r.ImageSHA256 = crypto::Sha256Hex(content);
            r.SD.emplace();
            r.SD->DiskBytes = 1 << 20;
            c.check(path, r);
            return r;
          });
      std::string head(4, '\1');
      // ReadAt at 8190 ignores the file position and straddles the boundary between the zeros and
      // the 'x' run, proving the returned file holds the image.
      EXPECT_EQ(file.ReadAt(std::as_writable_bytes(std::span(head)), 8190), 4u) << c.name;
      EXPECT_EQ(head, std::string(2, '\0') + "xx") << c.name;
      EXPECT_EQ(receipt.ImageBytes, 12288) << c.name;
    });
    EXPECT_EQ(error, c.error) << c.name;
  }
}

#ifndef _WIN32
// A FIFO without a writer at the image's path holds nothing in its open: it is no longer the
// checked regular file.
TEST(OpenWriteImage, AFifoIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string image = dir.File("image");
  // Lstat sees a FIFO rather than a regular file, so nothing is opened early. The receipt fits the
  // card, and the late non-waiting open does not block. Stat then shows a type other than regular,
  // which gives the same refusal as a changed file.
  ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0);
  const std::string error = ErrorOf([&] {
    openProvisionWriteImageWith(Context::Background(), image, 1 << 20, [](const std::string&) {
      provision::provisionPrepared r;
      r.ImageBytes = 12288;
      r.ImageSHA256 = std::string(64, 'a');
      r.SD.emplace();
      r.SD->DiskBytes = 1 << 20;
      return r;
    });
  });
  EXPECT_EQ(error, "private prepared image changed while opening");
}
#endif

TEST(ResultContext, ACancelFileBesideTheResultEndsTheWrite) {
  TempDir dir;
  privatefile::EnsureDir(dir.File("setup"));
  const std::string result = dir.File("setup/result.json");
  const Context parent = Context::WithCancel(Context::Background());
  {
    // Neither result nor its cancel file exists, so the watcher and the probe are started.
    const provisionResultContext watched(parent, result);
    EXPECT_FALSE(watched.Get().Done());
    privatefile::Create(result + ".cancel");
    // The watcher looks every 250 ms; the bound only keeps a broken watcher from hanging the run.
    EXPECT_TRUE(watched.Get().WaitFor(std::chrono::minutes(1)));
    // A cancel file that is already there ends the write at once, before its first chunk.
    const provisionResultContext already(parent, result);
    // The constructor's first look finds the cancel file and cancels at once. result itself is
    // still absent, so construction is allowed.
    EXPECT_TRUE(already.Get().Done());
    memorySource any(kCopyChunk);
    recordingSink sink;
    const provisionCopy none = copyProvisionBytes(already.Get(), sink, any, kCopyChunk);
    EXPECT_EQ(failureOf(none), "context canceled");
    // The copy never reached a write, since ctx.Check threw before the first chunk.
    EXPECT_TRUE(sink.chunks.empty());
  }
  // Each result context cancels only its own WithCancel child context, never the parent.
  EXPECT_FALSE(parent.Done());
  privatefile::Create(result);
  EXPECT_EQ(ErrorOf([&] { provisionResultContext taken(parent, result); }),
            "refuse replacement of SD write result");
  // Without a result file the write runs under the caller's context itself.
  const provisionResultContext plain(parent, "");
  parent.Cancel();
  EXPECT_TRUE(plain.Get().Done());
}

TEST(FailureRecords, TailsAndHeadsKeepTheirBytes) {
  provisionOutputTail tail;
  EXPECT_EQ(tail.Write(std::string(3000, 'a')), 3000u);
  // The tail keeps only the last 2,048 bytes written, yet Write still reports the full count.
  EXPECT_EQ(tail.String(), std::string(2048, 'a'));
  provisionOutputTail two;
  two.Write(std::string(1000, 'a'));
  two.Write(std::string(1500, 'b'));
  // Of 2,500 bytes only the last 2,048 remain: the final 548 'a' followed by the 1,500 'b'.
  EXPECT_EQ(two.String(), std::string(548, 'a') + std::string(1500, 'b'));

  // A two-byte character across the 1,024-byte mark is left out whole.
  const std::string text = std::string(1023, 'x') + "\xc3\xa9" + "tail";
  // The cut at 1,024 bytes would split the two-byte character, so the character is dropped whole,
  // leaving the 1,023 'x'.
  EXPECT_EQ(provisionFailureRecord(Error(text)).error, std::string(1023, 'x'));
  EXPECT_EQ(provisionTextHead("short", 1024), "short");
}

TEST(FailureRecords, ARetainedFailureKeepsTheFirstAndLastBytes) {
  TempDir dir;
  const std::string setup = dir.File("setup");
  privatefile::EnsureDir(setup);
  // 2,047 'e', a control byte and 2,952 'f', 5,000 bytes in all.
  const std::string text = std::string(2047, 'e') + "\x01" + std::string(2952, 'f');
  const provisionWriterError failure(
      text, nullptr, std::string(7952, 'o') + std::string(2048, 'd'));
  const Error wrapped("outer", std::make_exception_ptr(failure));
  retainProvisionFlashFailure(setup, wrapped, std::string(64, 'a'));
  const std::vector<std::string> names = platform::ListDir(setup);
  ASSERT_EQ(names.size(), 1u);
  // A name of 14 + 16 + 5 bytes: the 14-byte prefix, 16 bytes and the 5-byte ".json".
  EXPECT_TRUE(names[0].starts_with("flash-failure-") && names[0].ends_with(".json") &&
              names[0].size() == 14 + 16 + 5);
  json::Value v;
  json::Decode(platform::ReadBounded(platform::Join(setup, names[0]), 1 << 20).Data, v);
  const json::Object& o = v.GetObject();
  // "outer: " is 7 bytes, and with 2,041 'e' the stored error comes to 2,048 bytes, ending before
  // the control byte.
  EXPECT_EQ(o.at("error").GetString(), "outer: " + std::string(2041, 'e'));
  // Of the 10,000 bytes of output, only the last 2,048 are kept as details.
  EXPECT_EQ(o.at("details").GetString(), std::string(2048, 'd'));
  EXPECT_EQ(o.at("safeToRemove").GetBool(), false);
  EXPECT_EQ(o.at("schemaVersion").GetNumber(), 1);
}

}  // namespace
}  // namespace molv::media
