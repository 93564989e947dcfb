#include "provision/export.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "crypto/sha256.h"
#include "platform/link.h"
#include "platform/os_error.h"
#include "platform/testing/fifo_at_open.h"
#include "provision/receipt.h"
#include "provision/testing/receipt.h"
#include "testing/testing.h"

namespace molv::provision {
namespace {

namespace fs = std::filesystem;
using molv::testing::ErrorOf;
using testing::WritePrivate;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".molvex-image-")) out.push_back(name);
  }
  return out;
}

// A volume that refuses hard links: Link fails as a link across volumes does, for every link
// from the names listed, or for every link at all.
struct LinkRefusal {
  static inline std::vector<std::string> from;
  static inline bool all = false;

  explicit LinkRefusal(std::vector<std::string> names, bool every = false) {
    from = std::move(names);
    all = every;
    previous = platform::SetLinkHookForTesting(&refuse);
  }
  ~LinkRefusal() {
    platform::SetLinkHookForTesting(previous);
    from.clear();
    all = false;
  }
  LinkRefusal(const LinkRefusal&) = delete;
  LinkRefusal& operator=(const LinkRefusal&) = delete;

  static void refuse(const std::string& existing, const std::string& newPath) {
    if (all || std::find(from.begin(), from.end(), existing) != from.end()) {
      throw platform::PathError("link", existing + " " + newPath, EXDEV);
    }
  }
  platform::LinkHook previous;
};

class ExportTest : public ::testing::Test {
 protected:
  ExportTest()
      : prep_(dir_.File("prep")),
        out_(dir_.File("out")),
        source_(prep_ + "/installer.img"),
        output_(out_ + "/board.img") {
    fs::create_directory(prep_);
    fs::create_directory(out_);
    // A hole between two runs of data, as a prepared image has them.
    content_ = testing::Pattern(1 << 20) + std::string(6 << 20, '\0') + testing::Pattern(1 << 20);
    {
      WritePrivate(source_, "");
      std::fstream f(source_, std::ios::in | std::ios::out | std::ios::binary);
      f.write(content_.data(), 1 << 20);
      f.seekp((7 << 20));
      f.write(content_.data() + (7 << 20), 1 << 20);
    }
    receiptText_ = json::Encode(json::Value(receiptObject())) + "\n";
    WritePrivate(source_ + ".json", receiptText_);
    receipt_ = readPreparedImage(Context::Background(), source_);
  }

  json::Object receiptObject() const {
    return testing::InstallerReceipt(crypto::Sha256Hex(content_),
                                     static_cast<std::int64_t>(content_.size()));
  }

  molv::testing::TempDir dir_;
  std::string prep_, out_, source_, output_;
  std::string content_;
  std::string receiptText_;
  provisionPrepared receipt_;
};

TEST_F(ExportTest, OntoNothingTheOutputIsALinkToTheArtifact) {
  const provisionPrepared got =
      exportPreparedImage(Context::Background(), source_, output_, receipt_);
  EXPECT_EQ(got.ImageSHA256, receipt_.ImageSHA256);
  EXPECT_EQ(statOf(output_).st_ino, statOf(source_).st_ino);
  EXPECT_EQ(readText(output_ + ".json"), receiptText_);
  EXPECT_EQ(statOf(output_ + ".json").st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(out_).empty());
}

// What the link to a receipt's name found in place: the name linked from and its size.
struct ReceiptLink {
  static inline std::string from;
  static inline std::uintmax_t bytes = 0;
  static void record(const std::string& existing, const std::string& newPath) {
    if (!newPath.ends_with(".json")) return;
    from = existing;
    bytes = fs::file_size(existing);
  }
};

// An export cut short must never leave a short receipt under the output's name: it is complete
// on disk before it is linked there.
TEST_F(ExportTest, TheReceiptAppearsWhole) {
  const platform::LinkHook previous = platform::SetLinkHookForTesting(&ReceiptLink::record);
  exportPreparedImage(Context::Background(), source_, output_, receipt_);
  platform::SetLinkHookForTesting(previous);
  EXPECT_TRUE(fs::path(ReceiptLink::from).filename().string().starts_with(".molvex-image-"))
      << ReceiptLink::from;
  EXPECT_EQ(ReceiptLink::bytes, receiptText_.size());
  EXPECT_EQ(readText(output_ + ".json"), receiptText_);
  EXPECT_EQ(statOf(output_ + ".json").st_nlink, 1u);
  EXPECT_TRUE(leftovers(out_).empty());
}

TEST_F(ExportTest, AVolumeWithoutLinksGetsACompletedPrivateCopy) {
  // Links refused from the artifact alone (another volume), or every link (a volume without
  // hard links, where the finished copy and receipt are renamed into place).
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all);
    fs::remove(output_);
    fs::remove(output_ + ".json");
    LinkRefusal refusal({source_}, all);
    exportPreparedImage(Context::Background(), source_, output_, receipt_);
    const struct stat st = statOf(output_);
    EXPECT_NE(st.st_ino, statOf(source_).st_ino);
    EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readText(output_), content_);
    // The hole stays a hole.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, content_.size() / 2);
    EXPECT_EQ(readText(output_ + ".json"), receiptText_);
    EXPECT_EQ(statOf(output_ + ".json").st_mode & 0777, 0600u);
    EXPECT_TRUE(leftovers(out_).empty());
  }
}

// The names an export tries to give its files while links from the artifact are refused, as from
// another volume.
struct Placements {
  static inline std::string source;
  static inline std::vector<std::string> names;
  static void link(const std::string& existing, const std::string& newPath) {
    if (existing == source) throw platform::PathError("link", existing + " " + newPath, EXDEV);
    names.push_back(newPath);
  }
};

// Ends the run's context as the copy reaches its second chunk, so the first is already written.
struct CancelAtSecondChunk {
  static inline const Context* ctx = nullptr;
  static inline int chunks = 0;
  static void chunk() {
    if (++chunks == 2) ctx->Cancel();
  }
};

// Ctrl+C, or the end of the run's time, stops the private copy at its next chunk: nothing is
// placed under the output's names, and no part of the copy stays beside them.
TEST_F(ExportTest, AnEndedContextStopsThePrivateCopy) {
  for (const bool midway : {false, true}) {
    SCOPED_TRACE(midway ? "cancelled during the copy" : "cancelled before");
    const Context ctx = Context::WithCancel(Context::Background());
    if (!midway) ctx.Cancel();
    CancelAtSecondChunk::ctx = &ctx;
    CancelAtSecondChunk::chunks = 0;
    Placements::source = source_;
    Placements::names.clear();
    const platform::LinkHook previousLink = platform::SetLinkHookForTesting(&Placements::link);
    const CopyChunkHook previousChunk =
        SetCopyChunkHookForTesting(midway ? &CancelAtSecondChunk::chunk : nullptr);
    const std::string got = ErrorOf([&] { exportPreparedImage(ctx, source_, output_, receipt_); });
    SetCopyChunkHookForTesting(previousChunk);
    platform::SetLinkHookForTesting(previousLink);
    EXPECT_EQ(got, "context canceled");
    EXPECT_EQ(Placements::names, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_FALSE(fs::exists(output_ + ".json"));
    EXPECT_TRUE(leftovers(out_).empty());
  }
}

// A FIFO without a writer where the export reads is refused at once instead of being waited on:
// in place of the artifact or its receipt, checked just before, or of an existing output's
// receipt. Nothing the export placed stays.
TEST_F(ExportTest, AFifoWhereTheExportReadsIsNotWaitedOn) {
  struct Case {
    std::string name;
    std::string path;
    int open;            // the open before which the FIFO takes the file's place; 0: there already
    bool acceptedImage;  // the output holds the image already
  };
  const Case cases[] = {
      {"the artifact, copied", source_, 1, false},
      {"the artifact's receipt", source_ + ".json", 1, false},
      {"an existing output's receipt", output_ + ".json", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(output_);
    fs::remove(output_ + ".json");
    // What an earlier case turned into a FIFO is made whole again.
    if (!fs::is_regular_file(source_)) {
      fs::remove(source_);
      WritePrivate(source_, content_);
    }
    fs::remove(source_ + ".json");
    WritePrivate(source_ + ".json", receiptText_);
    if (c.acceptedImage) WritePrivate(output_, content_);
    if (c.open == 0) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    }
    const LinkRefusal refusal({source_});
    std::optional<platform::testing::FifoAtOpen> fifo;
    if (c.open > 0) fifo.emplace(c.path, c.open);
    const platform::testing::WaitLimit limit;
    EXPECT_EQ(
        ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); }),
        "open " + c.path + ": not a regular file");
    if (fifo) {
      EXPECT_TRUE(fifo->Swapped());
    }
    EXPECT_EQ(fs::exists(output_), c.acceptedImage);
    EXPECT_TRUE(leftovers(out_).empty());
  }
}

// On a volume without hard links another writer takes the output's name while the copy is made:
// the copy never replaces it and is gone afterwards.
struct RacingWriter {
  static inline std::string output;
  static void link(const std::string&, const std::string& newPath) {
    if (newPath == output && !fs::exists(output)) WritePrivate(output, "theirs");
    throw platform::PathError("link", newPath, EPERM);
  }
};

TEST_F(ExportTest, ACopyNeverReplacesAnOutputThatAppearedMeanwhile) {
  RacingWriter::output = output_;
  const platform::LinkHook previous = platform::SetLinkHookForTesting(&RacingWriter::link);
  const std::string got =
      ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); });
  platform::SetLinkHookForTesting(previous);
  const std::string prefix = "rename " + out_ + "/.molvex-image-";
  ASSERT_TRUE(got.starts_with(prefix)) << got;
  EXPECT_TRUE(encoding::IsLowerHex(got.substr(prefix.size(), 16), 16)) << got;
  EXPECT_TRUE(got.ends_with(" " + output_ + ": file exists")) << got;
  EXPECT_EQ(readText(output_), "theirs");
  EXPECT_FALSE(fs::exists(output_ + ".json"));
  EXPECT_TRUE(leftovers(out_).empty());
}

TEST_F(ExportTest, ExistingOutputs) {
  // The same members backwards, laid out over several lines.
  std::string reorderedText = "{";
  const json::Object members = receiptObject();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (reorderedText.size() > 1) reorderedText += ",";
    reorderedText += "\n  \"" + it->first + "\": " + json::Encode(it->second);
  }
  reorderedText += "\n}\n";
  json::Object otherValue = receiptObject();
  otherValue["releaseId"] = std::string(64, 'e');
  std::string otherImage = content_;
  otherImage[10] ^= 1;

  struct Case {
    std::string name;
    std::string image;                   // what the output holds
    std::optional<std::string> receipt;  // and its receipt, when it has one
    std::string want;
    std::string receiptAfter;  // the output's receipt afterwards
  };
  const Case cases[] = {
      {"identical image, no receipt", content_, std::nullopt, "(no error)", receiptText_},
      {"identical image, receipt in another order",
       content_,
       reorderedText,
       "(no error)",
       reorderedText},
      {"identical image, receipt with another value",
       content_,
       json::Encode(json::Value(otherValue)) + "\n",
       "existing output receipt differs",
       json::Encode(json::Value(otherValue)) + "\n"},
      {"different image",
       otherImage,
       std::nullopt,
       "refuse replacement of a different output image",
       ""},
      {"image one byte longer",
       content_ + "x",
       std::nullopt,
       "refuse replacement of a different output image",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(output_);
    fs::remove(output_ + ".json");
    WritePrivate(output_, c.image);
    if (c.receipt) WritePrivate(output_ + ".json", *c.receipt);
    const ino_t inode = statOf(output_).st_ino;
    EXPECT_EQ(
        ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); }),
        c.want);
    EXPECT_EQ(statOf(output_).st_ino, inode);
    EXPECT_EQ(readText(output_), c.image);
    if (c.receiptAfter.empty()) {
      EXPECT_FALSE(fs::exists(output_ + ".json"));
    } else {
      EXPECT_EQ(readText(output_ + ".json"), c.receiptAfter);
    }
  }

  // Something else under the name: never hashed as the image, never replaced.
  fs::remove(output_);
  fs::remove(output_ + ".json");
  fs::create_directory(output_);
  EXPECT_EQ(
      ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); }),
      "refuse replacement of a different output image");
  EXPECT_TRUE(fs::is_directory(output_));
}

TEST_F(ExportTest, DestinationCheck) {
  const std::string taken = "output already exists; choose a new image filename";
  const std::string noFolder = "image output folder must already exist";
  WritePrivate(out_ + "/image.img", "x");
  WritePrivate(out_ + "/receipt-only.img.json", "{}");
  fs::create_symlink(out_ + "/gone", out_ + "/dangling.img");
  fs::create_directory_symlink(out_, dir_.File("linked"));
  WritePrivate(dir_.File("file"), "x");
  fs::create_directory_symlink(dir_.File("gone"), dir_.File("dangling-folder"));
  struct Case {
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {out_ + "/new.img", "(no error)"},
      {dir_.File("linked") + "/new.img", "(no error)"},
      {out_ + "/image.img", taken},
      {out_ + "/receipt-only.img", taken},
      {out_ + "/dangling.img", taken},
      {dir_.File("missing") + "/new.img", noFolder},
      {dir_.File("dangling-folder") + "/new.img", noFolder},
      // The name cannot be looked up at all under a file, which counts as taken.
      {dir_.File("file") + "/new.img", taken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { checkExportDestination(c.output); }), c.want) << c.output;
  }
}

TEST(ProvisionTarget, Identity) {
  const ProvisionTarget good{"/dev/nvme0n1", "Drive", "S1", 11'811'160'064};
  struct Case {
    std::string name;
    std::function<void(ProvisionTarget&)> edit;
    bool valid;
  };
  const Case cases[] = {
      {"as recorded", [](ProvisionTarget&) {}, true},
      {"namespace 10n2", [](ProvisionTarget& t) { t.Device = "/dev/nvme10n2"; }, true},
      {"100-byte model and serial",
       [](ProvisionTarget& t) {
         t.Model = std::string(100, 'm');
         t.Serial = std::string(100, 's');
       },
       true},
      {"partition", [](ProvisionTarget& t) { t.Device = "/dev/nvme0n1p1"; }, false},
      {"controller", [](ProvisionTarget& t) { t.Device = "/dev/nvme0"; }, false},
      {"no namespace number", [](ProvisionTarget& t) { t.Device = "/dev/nvme0n"; }, false},
      {"other disk", [](ProvisionTarget& t) { t.Device = "/dev/sda"; }, false},
      {"101-byte model", [](ProvisionTarget& t) { t.Model = std::string(101, 'm'); }, false},
      {"no model", [](ProvisionTarget& t) { t.Model = ""; }, false},
      {"101-byte serial", [](ProvisionTarget& t) { t.Serial = std::string(101, 's'); }, false},
      {"no serial", [](ProvisionTarget& t) { t.Serial = ""; }, false},
      {"one sector short", [](ProvisionTarget& t) { t.Bytes = 11'811'159'552; }, false},
      {"not whole sectors", [](ProvisionTarget& t) { t.Bytes = 11'811'160'064 + 100; }, false},
  };
  for (const Case& c : cases) {
    ProvisionTarget t = good;
    c.edit(t);
    EXPECT_EQ(ErrorOf([&] { t.validate(); }),
              c.valid ? "(no error)" : "exact installation target identity required")
        << c.name;
  }
}

// The disk fills up just after the image is in place: from then on no file may grow past a few
// bytes (a write fails with EFBIG, SIGXFSZ being ignored meanwhile), so the receipt cannot be
// written. With copy set, links are refused as on a volume without hard links and the image is
// a finished copy renamed into place.
struct FullDisk {
  static inline std::string source, output;
  static inline bool copy = false;

  FullDisk(std::string from, std::string to, bool copied) {
    source = std::move(from);
    output = std::move(to);
    copy = copied;
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    previousHook = platform::SetLinkHookForTesting(&link);
  }
  ~FullDisk() {
    platform::SetLinkHookForTesting(previousHook);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousSignal);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  static void fill() {
    struct rlimit full {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &full), 0);
    full.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  }
  static void link(const std::string& existing, const std::string& newPath) {
    if (newPath != output) return;
    if (copy && existing == source) throw platform::PathError("link", newPath, EXDEV);
    fill();
    if (copy) throw platform::PathError("link", newPath, EXDEV);
  }

  struct rlimit saved {};
  void (*previousSignal)(int) = SIG_DFL;
  platform::LinkHook previousHook = nullptr;
};

TEST_F(ExportTest, AnImageWhoseReceiptCannotBeWrittenIsRemovedAgain) {
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "renamed copy" : "link");
    fs::remove(output_);
    fs::remove(output_ + ".json");
    {
      const FullDisk disk(source_, output_, copy);
      const std::string got =
          ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); });
      EXPECT_TRUE(got.starts_with("write " + out_ + "/.molvex-image-")) << got;
      EXPECT_TRUE(got.ends_with(": file too large")) << got;
    }
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_FALSE(fs::exists(output_ + ".json"));
    EXPECT_TRUE(leftovers(out_).empty());
    EXPECT_TRUE(fs::exists(source_)) << "the artifact keeps its own name";

    // Nothing blocks the next run.
    EXPECT_EQ(
        ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); }),
        "(no error)");
    EXPECT_EQ(readText(output_), content_);
    EXPECT_EQ(readText(output_ + ".json"), receiptText_);
  }
}

TEST_F(ExportTest, AnAcceptedOutputStaysWhenItsReceiptCannotBeWritten) {
  WritePrivate(output_, content_);
  const ino_t inode = statOf(output_).st_ino;
  {
    const FullDisk disk(source_, output_, false);
    FullDisk::fill();
    const std::string got =
        ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); });
    EXPECT_TRUE(got.ends_with(": file too large")) << got;
  }
  EXPECT_EQ(statOf(output_).st_ino, inode);
  EXPECT_FALSE(fs::exists(output_ + ".json"));
  EXPECT_TRUE(leftovers(out_).empty());
  EXPECT_EQ(
      ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); }),
      "(no error)");
  EXPECT_EQ(statOf(output_).st_ino, inode);
  EXPECT_EQ(readText(output_ + ".json"), receiptText_);
}

// Another writer replaces the image and takes the receipt's name while this run writes its
// receipt: what it put there is not this run's to remove.
struct ReplacingWriter {
  static inline std::string output;
  static void link(const std::string&, const std::string& newPath) {
    if (newPath != output + ".json") return;
    fs::remove(output);
    WritePrivate(output, "theirs");
    WritePrivate(newPath, "their receipt");
  }
};

TEST_F(ExportTest, AnImageReplacedMeanwhileIsLeftAlone) {
  ReplacingWriter::output = output_;
  const platform::LinkHook previous = platform::SetLinkHookForTesting(&ReplacingWriter::link);
  const std::string got =
      ErrorOf([&] { exportPreparedImage(Context::Background(), source_, output_, receipt_); });
  platform::SetLinkHookForTesting(previous);
  EXPECT_TRUE(got.ends_with(" " + output_ + ".json: file exists")) << got;
  EXPECT_EQ(readText(output_), "theirs");
  EXPECT_EQ(readText(output_ + ".json"), "their receipt");
  EXPECT_TRUE(leftovers(out_).empty());
}

}  // namespace
}  // namespace molv::provision
