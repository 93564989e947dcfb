/*
 * Tests readPreparedImage, isPiPlan, guidedTopology and guidedRelease. The ReceiptTest fixture
 * writes a private 3 MiB patterned image and, through check or writeReceipt, a receipt beside it,
 * then reads both back and compares the error text. installer() gives an intact installer receipt
 * whose digest and length match that image. Each damaged receipt is built from an intact one so
 * that it breaks one rule. SD, Pi and direct receipts carry kHash, so when every rule passes they
 * stop at the hash. The release helpers build capability descriptors from the runtime layouts for
 * the guidedTopology cases.
 */
#include "provision/receipt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/error.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provision/testing/receipt.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provision {
namespace {

using molv::testing::ErrorOf;
using testing::WritePrivate;

using molv::testing::kGiB;
// The preload length. Placed at 2 MiB, the preload ends exactly at the end of the 3 MiB image.
constexpr std::int64_t kApp = std::int64_t{1} << 20;
// A well-formed lowercase digest that the fixture's image does not hash to, so any receipt that
// reaches the hash fails there.
const std::string kHash(64, 'c');

// An application extent as a receipt carries it; cases vary only its offset and length.
json::Object applicationExtent(std::int64_t offset, std::int64_t bytes) {
  return {{"schemaVersion", 1},
          {"format", "sd-application-tail-v1"},
          {"offsetBytes", offset},
          {"bytes", bytes},
          {"sha256", std::string(64, '1')},
          {"releaseId", std::string(64, '2')}};
}

// A standalone SD receipt as the SD preparation writes it; the artifact it names is not reached.
json::Object sdReceipt(std::int64_t app = 0) {
  // The image grows by the preload. The preload starts kBackupGPTBytes before the end of the
  // runtime image, which is where validateStandaloneSD requires it.
  const std::int64_t image = contracts::SDRuntime().ImageBytes() + app;
  json::Object r = testing::CommonReceipt("nanopi-m5", "sd", kHash, image);
  r["topology"] = "sd-runtime";
  r["sd"] = json::Object{{"schemaVersion", 1},
                         {"format", "sd-runtime-write-plan-v1"},
                         {"diskBytes", 16 * kGiB},
                         {"imageBytes", image},
                         {"applicationBytes", app}};
  // Lies within the allowed range of 1 to 1000.
  r["deviceAllowance"] = 5;
  if (app) {
    r["application"] =
        applicationExtent(contracts::SDRuntime().ImageBytes() - kBackupGPTBytes, app);
    r["applicationVersion"] = "1.2.0";
  }
  return r;
}

// A Raspberry Pi 4 receipt on SD.
json::Object piReceipt(std::int64_t app = 0) {
  // Built like sdReceipt but against the Pi runtime layout, with the plan naming the same board
  // and medium as the receipt.
  const std::int64_t image = contracts::PiRuntime().ImageBytes() + app;
  json::Object r = testing::CommonReceipt("raspberry-pi-4", "sd", kHash, image);
  r["topology"] = "sd-runtime";
  r["pi"] = json::Object{{"schemaVersion", 1},
                         {"format", "pi-runtime-write-plan-v1"},
                         {"board", "raspberry-pi-4"},
                         {"medium", "sd"},
                         {"diskBytes", 16 * kGiB},
                         {"imageBytes", image},
                         {"applicationBytes", app}};
  r["deviceAllowance"] = 5;
  if (app) {
    r["application"] =
        applicationExtent(contracts::PiRuntime().ImageBytes() - kBackupGPTBytes, app);
    r["applicationVersion"] = "1.2.0";
  }
  return r;
}

json::Object directPlan(std::int64_t image) {
  return {{"schemaVersion", 1},
          {"format", "nvme-write-plan-v1"},
          {"diskBytes", 12 * kGiB},
          {"imageBytes", image}};
}

// A NanoPi M5 direct receipt for the smallest drive.
json::Object directReceipt() {
  // The length matches the direct plan. bootFirmware and spiStaticSHA256 are not members of
  // provisionPrepared, so decoding passes over them.
  const std::int64_t image = contracts::DirectNVMe().ImageBytes();
  json::Object r = testing::CommonReceipt("nanopi-m5", "nvme", kHash, image);
  r["topology"] = "nvme-direct";
  r["direct"] = directPlan(image);
  r["deviceAllowance"] = 5;
  r["bootFirmware"] = contracts::DirectNVMe().BootFirmware;
  r["spiStaticSHA256"] = std::string(64, 'd');
  return r;
}

json::Object validTarget() {
  // Sized exactly at kSingleNVMeMinimumBytes. One damage case swaps the device for a partition.
  return {{"device", "/dev/nvme0n1"},
          {"model", "Drive 512"},
          {"serial", "S1"},
          {"bytes", kSingleNVMeMinimumBytes}};
}

json::Object observer() {
  // Round-trips an observer through encode and parse to get the JSON object form a receipt
  // carries.
  const provisionObserver o = newProvisionObserver(std::string(64, 'f'));
  return json::Parse(json::Encode(o)).GetObject();
}

class ReceiptTest : public ::testing::Test {
 protected:
  // 3 MiB: room for a 1 MiB preload behind a 2 MiB installer image.
  ReceiptTest() : image_(dir_.File("installer.img")), content_(testing::Pattern(3 << 20)) {
    WritePrivate(image_, content_);
  }

  json::Object installer() const {
    // Carries the image's real digest and length, so an unchanged installer receipt passes every
    // check.
    return testing::InstallerReceipt(crypto::Sha256Hex(content_),
                                     static_cast<std::int64_t>(content_.size()));
  }
  std::string check(const json::Object& receipt) {
    writeReceipt(json::Encode(json::Value(receipt)));
    // Returns the error text, which is "(no error)" when the read succeeds.
    return ErrorOf([&] { readPreparedImage(Context::Background(), image_); });
  }
  void writeReceipt(const std::string& text) {
    // Starts from no file, so each write replaces the previous receipt whole.
    std::filesystem::remove(image_ + ".json");
    WritePrivate(image_ + ".json", text);
  }

  molv::testing::TempDir dir_;
  std::string image_;
  std::string content_;
};

TEST_F(ReceiptTest, InstallerReceiptsAreReadBack) {
  json::Object selector = installer();
  // An unknown member is skipped by decoding, and the receipt is still read.
  selector["futureMember"] = json::Object{{"x", 1}};
  writeReceipt(json::Encode(json::Value(selector)));
  provisionPrepared r = readPreparedImage(Context::Background(), image_);
  EXPECT_EQ(r.Board, "nanopi-m5");
  EXPECT_EQ(r.Medium, "nvme");
  // An installer receipt has no topology and is judged by its selector.
  EXPECT_EQ(r.Topology, "");
  EXPECT_EQ(r.ImageBytes, 3 << 20);
  EXPECT_EQ(r.DeviceAllowance, op::deviceAllowance(7));
  ASSERT_TRUE(r.TargetSelector);
  EXPECT_EQ(r.TargetSelector->MinimumBytes, 11'811'160'064);

  // An exact target needs no allowance; the preload lies at the end of the installer image.
  json::Object exact = installer();
  exact.erase("targetSelector");
  // Without the member, the allowance is the default, which an exact target accepts.
  exact.erase("deviceAllowance");
  exact["target"] = validTarget();
  // 2 MiB plus kApp ends at the 3 MiB end of the image, as the installer preload rule requires.
  exact["application"] = applicationExtent(2 << 20, kApp);
  exact["applicationVersion"] = "1.2.0";
  exact["observer"] = observer();
  writeReceipt(json::Encode(json::Value(exact)));
  r = readPreparedImage(Context::Background(), image_);
  ASSERT_TRUE(r.Target);
  EXPECT_EQ(r.Target->Device, "/dev/nvme0n1");
  EXPECT_EQ(r.DeviceAllowance, op::deviceAllowance());
  ASSERT_TRUE(r.Application);
  EXPECT_EQ(r.Application->OffsetBytes, 2 << 20);
  ASSERT_TRUE(r.Observer);
  EXPECT_EQ(r.Observer->Key, exact["observer"].GetObject().at("key").GetString());

  json::Object unlimited = installer();
  // A JSON null decodes to an unlimited allowance.
  unlimited["deviceAllowance"] = nullptr;
  writeReceipt(json::Encode(json::Value(unlimited)));
  EXPECT_TRUE(readPreparedImage(Context::Background(), image_).DeviceAllowance.Unlimited());
}

TEST_F(ReceiptTest, MemberNamesIgnoreLetterCaseAndTheLastDuplicateWins) {
  const std::string text = json::Encode(json::Value(installer()));
  struct Case {
    std::string name;
    std::string receipt;
    std::string want;
  };
  const std::string lower = "\"imageSHA256\"";
  std::string upper = text;
  // Renames the digest member in upper case; decoding matches it all the same.
  upper.replace(upper.find(lower), lower.size(), "\"IMAGESHA256\"");
  const Case cases[] = {
      {"other letter case", upper, "(no error)"},
      {"duplicate, last right", "{\"board\":\"nanopi-m4\"," + text.substr(1), "(no error)"},
      {"duplicate, last wrong",
       text.substr(0, text.size() - 1) + ",\"Board\":\"nanopi-m4\"}",
       "unsupported or ambiguous prepared image topology"},
  };
  // In the middle case the leading unsupported board is overwritten by the later correct one. In
  // the last case an appended wrong board wins and fails the profile check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeReceipt(c.receipt);
    EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }), c.want);
  }
}

TEST_F(ReceiptTest, ReceiptSizeIsBounded) {
  const std::string text = json::Encode(json::Value(installer()));
  // Space padding up to exactly kMaxReceiptBytes is still read; one byte more is refused before
  // decoding.
  writeReceipt(text + std::string(kMaxReceiptBytes - text.size(), ' '));
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }), "(no error)");
  writeReceipt(text + std::string(kMaxReceiptBytes + 1 - text.size(), ' '));
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }),
            "image receipt exceeds bounds");
}

// A check stopped by an interrupt ends with the interrupt's error, not with a verdict on the image.
TEST_F(ReceiptTest, AnEndedContextStopsTheImageHash) {
  writeReceipt(json::Encode(json::Value(installer())));
  const Context ctx = Context::WithCancel(Context::Background());
  // The context is cancelled before the call, so the hash stops at once and its error passes
  // through unchanged.
  ctx.Cancel();
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(ctx, image_); }), "context canceled");
}

TEST_F(ReceiptTest, PrivateFileChecksComeFirst) {
  // With the image in place, a receipt that is not JSON fails decoding.
  writeReceipt("not even JSON");
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }),
            "verified image receipt required");
  // With the image moved away, its lstat error comes first even though the receipt is still not
  // JSON. This shows the private-file checks run before parsing.
  std::filesystem::rename(image_, image_ + ".away");
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }),
            "lstat " + image_ + ": no such file or directory");
  std::filesystem::rename(image_ + ".away", image_);

  // A group- and world-readable image makes readPreparedImage fail with exactly the error
  // CheckFile gives on it.
  ASSERT_EQ(::chmod(image_.c_str(), 0644), 0);
  const std::string shared = ErrorOf([&] { privatefile::CheckFile(image_); });
  ASSERT_NE(shared, "(no error)");
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }), shared);
  ASSERT_EQ(::chmod(image_.c_str(), 0600), 0);

  const std::string other = dir_.File("other.json");
  WritePrivate(other, json::Encode(json::Value(installer())));
  std::filesystem::remove(image_ + ".json");
  // A receipt reached through a symlink is refused, even though the file it points to is private
  // and intact.
  std::filesystem::create_symlink(other, image_ + ".json");
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }),
            "private regular file required");

  std::filesystem::remove(image_ + ".json");
  // A missing receipt is reported by its own lstat.
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }),
            "lstat " + image_ + ".json: no such file or directory");
}

// One damaged receipt per rule, each built from an intact one. The SD, Pi and direct receipts
// fail before their artifact is hashed, or pass every rule and reach the hash, so the small
// installer image stands in for theirs; what comes after the hash, the plan check, has full-size
// tests with the preparations.
struct Damage {
  // The builder is given the intact installer receipt. SD, Pi and direct cases ignore it and build
  // their own.
  std::string name;
  std::function<json::Object(const json::Object& installer)> receipt;
  std::string want;
};

TEST_F(ReceiptTest, EachRuleHasItsOwnRefusal) {
  using O = json::Object;
  // Takes the receipt by value, so each case edits its own copy.
  const auto edit = [](O r, const std::function<void(O&)>& f) {
    f(r);
    return r;
  };
  // Allowances of 0, 1001 or text, a text length and an upper-case digest all fail during decoding
  // or the first member checks, so they report kUnverified and never reach an allowance or
  // topology rule.
  const Damage cases[] = {
      {"schema as text",
       [](const O&) {
         // Replaces the whole receipt; a schema given as text fails decoding.
         return O{{"schemaVersion", "1"}};
       },
       "verified image receipt required"},
      {"schema 2",
       [&](O r) { return edit(r, [](O& o) { o["schemaVersion"] = 2; }); },
       "verified image receipt required"},
      {"not prepared",
       [&](O r) { return edit(r, [](O& o) { o["prepared"] = false; }); },
       "verified image receipt required"},
      {"upper-case digest",
       [&](O r) { return edit(r, [](O& o) { o["imageSHA256"] = std::string(64, 'C'); }); },
       "verified image receipt required"},
      {"no length",
       [&](O r) { return edit(r, [](O& o) { o["imageBytes"] = 0; }); },
       "verified image receipt required"},
      {"length as text",
       [&](O r) { return edit(r, [](O& o) { o["imageBytes"] = "3145728"; }); },
       "verified image receipt required"},
      {"allowance 0",
       [&](O r) { return edit(r, [](O& o) { o["deviceAllowance"] = 0; }); },
       "verified image receipt required"},
      {"allowance 1001",
       [&](O r) { return edit(r, [](O& o) { o["deviceAllowance"] = 1001; }); },
       "verified image receipt required"},
      {"allowance text",
       [&](O r) { return edit(r, [](O& o) { o["deviceAllowance"] = "unlimited"; }); },
       "verified image receipt required"},
      {"preload extent itself",
       [&](O r) {
         return edit(r, [](O& o) {
           // A 1000-byte preload fails its own extent validation before any placement rule.
           o["application"] = applicationExtent(2 << 20, 1000);
           o["applicationVersion"] = "1.2.0";
         });
       },
       "invalid application preload extent"},
      {"preload without version",
       [&](O r) {
         // The extent is right, but applicationVersion is missing.
         return edit(r, [](O& o) { o["application"] = applicationExtent(2 << 20, kApp); });
       },
       "application preload receipt differs"},
      {"preload short of the end",
       [&](O r) {
         return edit(r, [](O& o) {
           // 2 MiB plus kApp minus 512 ends 512 bytes short of the 3 MiB image end.
           o["application"] = applicationExtent(2 << 20, kApp - 512);
           o["applicationVersion"] = "1.2.0";
         });
       },
       "application preload receipt differs"},
      {"observer key without padding",
       [&](O r) {
         return edit(r, [](O& o) {
           O capability = observer();
           std::string key = capability["key"].GetString();
           // Dropping the key's last character leaves a capability the observer check refuses.
           key.pop_back();
           capability["key"] = key;
           o["observer"] = capability;
         });
       },
       "invalid private provisioning observer capability"},
      {"unknown board",
       [&](O r) { return edit(r, [](O& o) { o["board"] = "nanopi-m4"; }); },
       "unsupported or ambiguous prepared image topology"},
      {"board without that medium",
       [&](O r) { return edit(r, [](O& o) { o["board"] = "raspberry-pi-3-b-plus"; }); },
       "unsupported or ambiguous prepared image topology"},
      {"no version",
       [&](O r) { return edit(r, [](O& o) { o["version"] = ""; }); },
       "unsupported or ambiguous prepared image topology"},
      {"target and selector",
       [&](O r) { return edit(r, [](O& o) { o["target"] = validTarget(); }); },
       "unsupported or ambiguous prepared image topology"},
      {"neither target nor selector",
       [&](O r) { return edit(r, [](O& o) { o.erase("targetSelector"); }); },
       "prepared NVMe image lacks its installation policy"},
      {"selector one byte larger",
       [&](O r) {
         return edit(r, [](O& o) {
           // One byte above kSingleNVMeMinimumBytes.
           o["targetSelector"] = O{{"kind", "single-nvme"}, {"minimumBytes", 11'811'160'065}};
         });
       },
       "prepared NVMe image lacks its installation policy"},
      {"selector of another kind",
       [&](O r) {
         return edit(r, [](O& o) {
           // The size is right but the kind is not single-nvme.
           o["targetSelector"] = O{{"kind", "any-nvme"}, {"minimumBytes", 11'811'160'064}};
         });
       },
       "prepared NVMe image lacks its installation policy"},
      {"selector without allowance",
       [&](O r) { return edit(r, [](O& o) { o.erase("deviceAllowance"); }); },
       "prepared NVMe image lacks its installation policy"},
      {"target of a partition",
       [&](O r) {
         return edit(r, [](O& o) {
           o.erase("targetSelector");
           O target = validTarget();
           // A partition fails the exact target's own validation.
           target["device"] = "/dev/nvme0n1p1";
           o["target"] = target;
         });
       },
       "exact installation target identity required"},
      {"direct plan on the installer",
       [&](O r) { return edit(r, [](O& o) { o["direct"] = directPlan(10'772'021'248); }); },
       "ambiguous direct write plan on another topology"},
      {"installer named as provisioner",
       [&](O r) { return edit(r, [](O& o) { o["topology"] = "nvme-provisioner"; }); },
       "unknown prepared topology"},
      {"Pi board without its plan",
       [&](O r) { return edit(r, [](O& o) { o["board"] = "raspberry-pi-4"; }); },
       "Pi runtime requires its own write plan"},
      {"direct topology without plan",
       [&](O r) {
         return edit(r, [](O& o) {
           o["topology"] = "nvme-direct";
           // Dropping the selector leaves only the missing direct plan to fail.
           o.erase("targetSelector");
         });
       },
       "invalid direct NVMe write-plan receipt"},
      {"direct plan with selector",
       [&](O r) {
         return edit(r, [](O& o) {
           o["topology"] = "nvme-direct";
           o["direct"] = directPlan(10'772'021'248);
           // Plan and receipt lengths agree, so only the leftover selector breaks the direct rule.
           o["imageBytes"] = 10'772'021'248;
         });
       },
       "invalid direct NVMe write-plan receipt"},
      {"M5 on SD without topology",
       [&](O r) {
         return edit(r, [](O& o) {
           // A NanoPi M5 on sd with no topology reaches the branch that refuses sd outside
           // sd-runtime.
           o["medium"] = "sd";
           o.erase("targetSelector");
         });
       },
       "SD plan on another topology"},
      {"SD plan on the installer",
       [&](O r) { return edit(r, [](O& o) { o["sd"] = sdReceipt()["sd"]; }); },
       "SD plan on another topology"},
      {"SD topology without plan",
       [](const O&) {
         O r = sdReceipt();
         // sd-runtime with no SD plan fails before validateStandaloneSD dereferences the plan.
         r.erase("sd");
         return r;
       },
       "invalid standalone SD write plan"},
      {"SD without allowance",
       [](const O&) {
         O r = sdReceipt();
         // The absent member decodes to 0, which allowanceSet refuses.
         r.erase("deviceAllowance");
         return r;
       },
       "invalid standalone SD write plan"},
      {"SD with observer",
       [](const O&) {
         O r = sdReceipt();
         // An observer may not sit beside a standalone SD plan.
         r["observer"] = observer();
         return r;
       },
       "invalid standalone SD write plan"},
      {"SD on NVMe",
       [](const O&) {
         O r = sdReceipt();
         // nanopi-m5 on nvme is a known profile, so the SD plan's medium rule is what refuses it.
         r["medium"] = "nvme";
         return r;
       },
       "invalid standalone SD write plan"},
      {"SD plan of another length",
       [](const O&) {
         O r = sdReceipt();
         // The receipt claims 512 bytes more than the plan's imageBytes.
         r["imageBytes"] = r["imageBytes"].GetNumber() + 512;
         return r;
       },
       "invalid standalone SD write plan"},
      {"SD allowance unlimited reaches the hash",
       [](const O&) {
         O r = sdReceipt();
         // An unlimited allowance is accepted, so this receipt passes every rule and fails only at
         // the kHash mismatch.
         r["deviceAllowance"] = nullptr;
         return r;
       },
       "saved image no longer matches its verified receipt"},
      {"SD preload the plan does not have",
       [](const O&) {
         O r = sdReceipt();
         // The plan's applicationBytes stays 0, so the preload has no reservation to match.
         r["application"] = sdReceipt(kApp)["application"];
         r["applicationVersion"] = "1.2.0";
         return r;
       },
       "standalone SD application extent differs"},
      {"SD preload one sector early",
       [](const O&) {
         O r = sdReceipt(kApp);
         // The offset is 512 bytes earlier than the runtime image size minus kBackupGPTBytes.
         r["application"] =
             applicationExtent(contracts::SDRuntime().ImageBytes() - kBackupGPTBytes - 512, kApp);
         return r;
       },
       "standalone SD application extent differs"},
      {"SD preload reaches the hash",
       [](const O&) { return sdReceipt(kApp); },
       "saved image no longer matches its verified receipt"},
      {"Pi on SD named for NVMe",
       [](const O&) {
         O r = piReceipt();
         // isPiPlan accepts Pi 4 with nvme-direct, so it is the sd medium against that topology
         // that fails.
         r["topology"] = "nvme-direct";
         return r;
       },
       "invalid prepared Pi runtime topology"},
      {"Pi plan of another board",
       [](const O&) {
         O r = piReceipt();
         // The plan still names raspberry-pi-4, so the board agreement fails.
         r["board"] = "raspberry-pi-5";
         return r;
       },
       "invalid prepared Pi runtime topology"},
      {"Pi with selector",
       [](const O&) {
         O r = piReceipt();
         // Borrows an installer's selector, which may not sit beside a Pi plan.
         r["targetSelector"] = testing::InstallerReceipt(kHash, 1)["targetSelector"];
         return r;
       },
       "invalid prepared Pi runtime topology"},
      {"Pi as provisioner",
       [](const O&) {
         O r = piReceipt();
         // isPiPlan refuses nvme-provisioner for every board.
         r["topology"] = "nvme-provisioner";
         return r;
       },
       "invalid prepared Pi runtime topology"},
      {"Pi preload the plan does not have",
       [](const O&) {
         O r = piReceipt();
         // The plan reserves 0 application bytes, so a preload is one too many.
         r["application"] = piReceipt(kApp)["application"];
         r["applicationVersion"] = "1.2.0";
         return r;
       },
       "invalid prepared Pi runtime topology"},
      {"Pi preload one sector early",
       [](const O&) {
         O r = piReceipt(kApp);
         r["application"] =
             applicationExtent(contracts::PiRuntime().ImageBytes() - kBackupGPTBytes - 512, kApp);
         return r;
       },
       "Pi preload source extent differs"},
      {"Pi reaches the hash",
       [](const O&) { return piReceipt(kApp); },
       "saved image no longer matches its verified receipt"},
      {"Pi allowance 1000 reaches the hash",
       [](const O&) {
         O r = piReceipt();
         // 1000 is the upper bound and passes, so the receipt reaches the hash.
         r["deviceAllowance"] = 1000;
         return r;
       },
       "saved image no longer matches its verified receipt"},
      {"direct reaches the hash",
       [](const O&) { return directReceipt(); },
       "saved image no longer matches its verified receipt"},
      {"direct allowance 1 reaches the hash",
       [](const O&) {
         O r = directReceipt();
         // With 1000 and unlimited below, these cases show that both ends of the range and null
         // all pass for a direct receipt.
         r["deviceAllowance"] = 1;
         return r;
       },
       "saved image no longer matches its verified receipt"},
      {"direct allowance 1000 reaches the hash",
       [](const O&) {
         O r = directReceipt();
         r["deviceAllowance"] = 1000;
         return r;
       },
       "saved image no longer matches its verified receipt"},
      {"direct allowance unlimited reaches the hash",
       [](const O&) {
         O r = directReceipt();
         r["deviceAllowance"] = nullptr;
         return r;
       },
       "saved image no longer matches its verified receipt"},
      {"another digest",
       [&](O r) { return edit(r, [](O& o) { o["imageSHA256"] = kHash; }); },
       "saved image no longer matches its verified receipt"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a freshly built intact installer receipt to edit.
    EXPECT_EQ(check(c.receipt(installer())), c.want);
  }
}

TEST_F(ReceiptTest, ChangedArtifactsNoLongerMatch) {
  const std::string receipt = json::Encode(json::Value(installer()));
  struct Case {
    std::string name;
    std::string content;
  };
  std::string flipped = content_;
  // Flips the lowest bit of the middle byte, keeping the length the same.
  flipped[flipped.size() / 2] ^= 1;
  // Length and digest are both compared, so a change in size alone or in content alone is refused.
  const Case cases[] = {{"one byte longer", content_ + "x"},
                        {"one byte changed", flipped},
                        {"one byte shorter", content_.substr(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is written fresh for each case, and then the same intact receipt is written beside
    // it.
    std::filesystem::remove(image_);
    WritePrivate(image_, c.content);
    writeReceipt(receipt);
    EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image_); }),
              "saved image no longer matches its verified receipt");
  }
}

TEST(IsPiPlan, NeedsAPiProfileForTheTopologysMedium) {
  struct Case {
    std::string board, topology;
    bool want;
  };
  // isPiPlan is true only for a Pi board with a target for the medium the topology implies. The Pi
  // 3 B+ has none on nvme, and nvme-provisioner, an empty topology and the NanoPi M5 are refused
  // for any board.
  const Case cases[] = {
      {"raspberry-pi-4", "sd-runtime", true},
      {"raspberry-pi-4", "nvme-direct", true},
      {"raspberry-pi-3-b-plus", "sd-runtime", true},
      {"raspberry-pi-3-b-plus", "nvme-direct", false},
      {"raspberry-pi-4", "nvme-provisioner", false},
      {"raspberry-pi-5", "", false},
      {"nanopi-m5", "sd-runtime", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPiPlan(c.board, c.topology), c.want) << c.board << " " << c.topology;
  }
}

json::Raw rawOf(const provisionmedia::Descriptor& d) { return json::Raw(json::Encode(d)); }

json::Raw piConfiguration(const std::string& board, const std::string& medium) {
  // Builds a Pi descriptor from the Pi runtime layout and the config UUID of the given board and
  // medium's target. A release holding another board's descriptor can therefore be built to see it
  // refused.
  const contracts::PiLayout l = contracts::PiRuntime();
  return rawOf(provisionmedia::internal::BaseDescriptor(
      l.ImageBytes(),
      kHash,
      l.ConfigOffsetBytes,
      contracts::PiTarget(board, medium)->UUIDs.at("config"),
      std::string(64, 'f')));
}

json::Raw sdConfiguration() {
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  return rawOf(provisionmedia::internal::BaseDescriptor(
      l.ImageBytes(), kHash, l.ConfigOffsetBytes, l.ConfigUUID, std::string(64, 'f')));
}

json::Raw installerConfiguration() {
  // A descriptor that ValidateSDDescriptor refuses and Validate accepts, as the M5 SD and
  // installer cases show.
  return rawOf(provisionmedia::internal::BaseDescriptor(
      24 << 20, kHash, 1 << 20, "e4b62554-1b32-4d2f-a657-75ca30050011", std::string(64, 'f')));
}

// The default firmware is the direct layout's own. Passing another firmware lets a case see the
// direct descriptor refused.
json::Raw directNVMe(std::string firmware = contracts::DirectNVMe().BootFirmware) {
  const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
  const provisionmedia::DirectDescriptor d{
      1,
      l.Format,
      provisionmedia::internal::BaseDescriptor(
          l.ImageBytes(), kHash, l.ConfigOffsetBytes, l.ConfigUUID, std::string(64, 'f')),
      firmware,
      std::string(64, 'd')};
  return json::Raw(json::Encode(d));
}

provisionRelease release(std::string board, std::string medium, std::int64_t schema,
                         std::string selection, json::Raw configuration, json::Raw direct = {}) {
  provisionRelease r;
  r.Version = "2026.12.1";
  r.Board = std::move(board);
  r.Medium = std::move(medium);
  // The capabilities are always present; a case resets them to test their absence.
  r.Provisioning = provisionReleaseCapabilities{};
  r.Provisioning->SchemaVersion = schema;
  r.Provisioning->TargetSelection = std::move(selection);
  r.Provisioning->Configuration = std::move(configuration);
  r.Provisioning->DirectNVMe = std::move(direct);
  return r;
}

TEST(GuidedTopology, EachTopologyAsksItsOwnCapabilities) {
  const provisionRelease pi4 =
      release("raspberry-pi-4", "sd", 1, "pi-runtime-v1", piConfiguration("raspberry-pi-4", "sd"));
  const provisionRelease pi5 = release(
      "raspberry-pi-5", "nvme", 1, "pi-runtime-v1", piConfiguration("raspberry-pi-5", "nvme"));
  const provisionRelease m5sd = release("nanopi-m5", "sd", 1, "self-sd-v1", sdConfiguration());
  const provisionRelease installer =
      release("nanopi-m5", "nvme", 1, "single-nvme-v1", installerConfiguration());
  provisionRelease bare = pi4;
  bare.Provisioning.reset();

  struct Case {
    std::string name;
    provisionRelease release;
    std::string topology;
    bool want;
  };
  // Each topology must match the release's own medium and selection. A Pi release fails when its
  // schema, selection or descriptor is wrong, and the M5 direct case passes with schema 7 and any
  // selection because only the direct descriptor is read.
  const Case cases[] = {
      {"Pi 4 on SD", pi4, "sd-runtime", true},
      {"Pi 4 on SD as NVMe", pi4, "nvme-direct", false},
      {"Pi 4 as provisioner", pi4, "nvme-provisioner", false},
      {"Pi 5 on NVMe", pi5, "nvme-direct", true},
      {"Pi 5 on NVMe as SD", pi5, "sd-runtime", false},
      {"Pi without capabilities", bare, "sd-runtime", false},
      {"Pi schema 2",
       release("raspberry-pi-4", "sd", 2, "pi-runtime-v1", piConfiguration("raspberry-pi-4", "sd")),
       "sd-runtime",
       false},
      {"Pi with the M5 selection",
       release("raspberry-pi-4", "sd", 1, "self-sd-v1", piConfiguration("raspberry-pi-4", "sd")),
       "sd-runtime",
       false},
      {"Pi with another Pi's descriptor",
       release(
           "raspberry-pi-4", "sd", 1, "pi-runtime-v1", piConfiguration("raspberry-pi-5", "nvme")),
       "sd-runtime",
       false},
      {"Pi without descriptor",
       release("raspberry-pi-4", "sd", 1, "pi-runtime-v1", {}),
       "sd-runtime",
       false},
      {"M5 SD", m5sd, "sd-runtime", true},
      {"M5 SD as provisioner", m5sd, "nvme-provisioner", false},
      {"M5 SD with the Pi selection",
       release("nanopi-m5", "sd", 1, "pi-runtime-v1", sdConfiguration()),
       "sd-runtime",
       false},
      {"M5 SD with an installer descriptor",
       release("nanopi-m5", "sd", 1, "self-sd-v1", installerConfiguration()),
       "sd-runtime",
       false},
      {"M5 direct, any schema and selection",
       release("nanopi-m5", "nvme", 7, "anything", {}, directNVMe()),
       "nvme-direct",
       true},
      {"M5 direct with SD firmware",
       release("nanopi-m5", "nvme", 1, "single-nvme-v1", {}, directNVMe("nanopi-m5-sd-uboot-v1")),
       "nvme-direct",
       false},
      {"M5 installer without direct descriptor", installer, "nvme-direct", false},
      {"M5 installer", installer, "nvme-provisioner", true},
      {"M5 installer schema 2",
       release("nanopi-m5", "nvme", 2, "single-nvme-v1", installerConfiguration()),
       "nvme-provisioner",
       false},
      {"M5 installer with a text for a descriptor",
       release("nanopi-m5", "nvme", 1, "single-nvme-v1", json::Raw("\"fat16-v1\"")),
       "nvme-provisioner",
       false},
      {"M5 installer of SD",
       release("nanopi-m5", "sd", 1, "single-nvme-v1", installerConfiguration()),
       "nvme-provisioner",
       false},
      {"unknown topology", installer, "installer", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guidedTopology(c.topology, c.release), c.want) << c.name;
    // guidedRelease must give the same answer as guidedTopology for every nvme-provisioner case,
    // including Pi releases, which it refuses by board.
    if (c.topology == "nvme-provisioner") {
      EXPECT_EQ(guidedRelease(c.release), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace molv::provision
