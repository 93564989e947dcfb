// What only the POSIX side checks this way: private receipts and setup folders by their modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "monitor/monitor.h"
#include "platform/testing/fifo_at_open.h"
#include "testing/testing.h"

namespace molv::monitor {
namespace {

using provision::provisionObserver;

// The factory release ID given to every capability these tests make.
const std::string kReceiptFactory(64, 'e');

// Receipts as preparation writes them: private files in private setup folders.
class Receipts : public ::testing::Test {
 protected:
  // The temporary folder is made owner-only, like the folders preparation writes.
  void SetUp() override { ::chmod(dir_.Path().c_str(), 0700); }

  // The mode is set after writing, so the file ends with exactly the given mode; 0600 makes it a
  // private receipt.
  std::string write(const std::string& path, const std::string& text, int mode = 0600) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }
  // Builds a version-1 prepared receipt with a 64-character lowercase hash. The rest text goes
  // before the observer, and the observer is left out when o is empty.
  static std::string receipt(const std::optional<provisionObserver>& o,
                             const std::string& rest = "") {
    std::string text = "{\"schemaVersion\":1,\"prepared\":true,\"imageSHA256\":\"" +
                       std::string(64, 'a') + "\"" + rest;
    if (o) text += ",\"observer\":" + json::Encode(*o);
    return text + "}";
  }
  // A setup folder with an installer receipt for a new capability, modified at the given second.
  provisionObserver setup(const std::string& work, int index, std::int64_t modified) {
    const provisionObserver o = provision::newProvisionObserver(kReceiptFactory);
    char id[17];
    std::snprintf(id, sizeof id, "%016x", index);
    const std::string folder = work + "/" + id;
    const std::string path = write(folder + "/installer.img.json", receipt(o));
    ::chmod(folder.c_str(), 0700);
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type() + std::chrono::seconds(modified));
    return o;
  }
  // The default-style setups folder, owner-only so the scan's directory check passes.
  std::string work() {
    const std::string w = dir_.File("setups");
    std::filesystem::create_directories(w);
    ::chmod(w.c_str(), 0700);
    return w;
  }

  testing::TempDir dir_;
};

TEST_F(Receipts, AnExplicitReceiptMustBePrivateAndBounded) {
  const provisionObserver o = provision::newProvisionObserver(kReceiptFactory);
  const std::string good = write(dir_.File("a.img.json"), receipt(o));
  EXPECT_EQ(loadProvisionObservers("", "", good).at(o.keyID()).Key, o.Key);

  const std::string open = write(dir_.File("open.img.json"), receipt(o), 0644);
  std::string large = receipt(o);
  // Spaces after the opening brace pad the receipt to 262145 bytes, one over the limit; exact pads
  // to 262144, which loads.
  large.insert(1, std::string(262145 - large.size(), ' '));
  std::string exact = receipt(o);
  exact.insert(1, std::string(262144 - exact.size(), ' '));
  provisionObserver broken = o;
  // A key one character short makes keyID fail, and that error ends the loading.
  broken.Key.pop_back();
  struct loadCase {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_.File("missing.json"), "private prepared receipt required"},
      {open, "private prepared receipt required"},
      {write(dir_.File("large.json"), large), "prepared receipt exceeds monitor bounds"},
      {write(dir_.File("exact.json"), exact), "(no error)"},
      {write(dir_.File("broken.json"), receipt(broken)),
       "invalid private provisioning observer capability"},
      {write(dir_.File("none.json"), receipt(std::nullopt)),
       "no prepared installer with LAN monitoring found; run molv provision with an updated OS"
       " image (older installer images do not broadcast status)"},
      {write(dir_.File("v2.json"),
             "{\"schemaVersion\":2,\"prepared\":true,\"imageSHA256\":\"" + std::string(64, 'a') +
                 "\",\"observer\":" + json::Encode(o) + "}"),
       "no prepared installer with LAN monitoring found; run molv provision with an updated OS"
       " image (older installer images do not broadcast status)"},
      {write(dir_.File("upper.json"),
             "{\"schemaVersion\":1,\"prepared\":true,\"imageSHA256\":\"" + std::string(64, 'A') +
                 "\",\"observer\":" + json::Encode(o) + "}"),
       "no prepared installer with LAN monitoring found; run molv provision with an updated OS"
       " image (older installer images do not broadcast status)"},
      {write(dir_.File("garbage.json"), "{"),
       "no prepared installer with LAN monitoring found; run molv provision with an updated OS"
       " image (older installer images do not broadcast status)"},
  };
  // Each case is an explicit receipt, so a privacy failure is an error here rather than a skip.
  // The last four show that a receipt without a usable observer ends in the "no prepared
  // installer" error.
  for (const auto& c : cases) {
    EXPECT_EQ(testing::ErrorOf([&] { loadProvisionObservers("", "", c.path); }), c.error) << c.path;
  }
}

// A FIFO put in the checked receipt's place before it is read is not waited on for a writer; what
// the open finds there is the read's failure.
TEST_F(Receipts, AFifoPutInPlaceBeforeTheReadIsNotWaitedOn) {
  const std::string path =
      write(dir_.File("a.img.json"), receipt(provision::newProvisionObserver(kReceiptFactory)));
  // The FIFO is swapped in at the receipt's open; WaitLimit bounds the test should the open block.
  const platform::testing::FifoAtOpen fifo(path, 1);
  const platform::testing::WaitLimit limit;
  EXPECT_EQ(testing::ErrorOf([&] { loadProvisionObservers("", "", path); }),
            "open " + path + ": not a regular file");
  // Confirms the error came from the swapped FIFO and not from the private-file check that runs
  // first.
  EXPECT_TRUE(fifo.Swapped());
}

TEST_F(Receipts, ASetupIsLookedUpInTheWorkDirectory) {
  const std::string w = work();
  const provisionObserver o = setup(w, 7, 100);
  EXPECT_EQ(loadProvisionObservers(w, "0000000000000007", "").size(), 1u);
  // A named setup without a receipt is an error, not an empty result.
  EXPECT_EQ(testing::ErrorOf([&] { loadProvisionObservers(w, "0000000000000008", ""); }),
            "private prepared receipt required");
  EXPECT_EQ(loadProvisionObservers(w, "", "").begin()->first, o.keyID());
}

TEST_F(Receipts, AScanTakesTheSixteenNewestSetups) {
  const std::string w = work();
  std::vector<provisionObserver> made;
  // Index 20-i with time 1000+i makes made[19] the newest; the sixteen newest are made[4] to
  // made[19].
  for (int i = 0; i < 20; ++i) made.push_back(setup(w, 20 - i, 1000 + i));
  // Neither an unreadable receipt, a runtime setup nor a folder of another name counts.
  write(w + "/00000000000000aa/installer.img.json", receipt(made[0]), 0644);
  // A setup folder with no installer receipt has no time, sorts last and fails CheckFile, so it is
  // skipped.
  write(w + "/00000000000000bb/runtime.molv.json", receipt(std::nullopt));
  write(w + "/notasetup00000000/installer.img.json", receipt(made[0]));
  const observerTable loaded = loadProvisionObservers(w, "", "");
  std::set<std::string> expected;
  for (int i = 4; i < 20; ++i) expected.insert(made[i].keyID());
  std::set<std::string> got;
  for (const auto& [id, o] : loaded) got.insert(id);
  EXPECT_EQ(got, expected);
}

TEST_F(Receipts, AScanNeedsAPrivateBoundedWorkDirectoryWithInstallers) {
  const std::string w = work();
  const std::string none =
      "no prepared installer with LAN monitoring found; run molv provision with an updated OS"
      " image (older installer images do not broadcast status)";
  EXPECT_EQ(testing::ErrorOf([&] { loadProvisionObservers(w, "", ""); }), none);
  write(w + "/00000000000000bb/runtime.molv.json", receipt(std::nullopt));
  EXPECT_EQ(testing::ErrorOf([&] { loadProvisionObservers(w, "", ""); }), none);
  // The setup folder, the runtime-only folder and 254 files make exactly 256 entries, which is
  // still scanned.
  setup(w, 1, 5);
  for (int i = 0; i < 254; ++i) write(w + "/other" + std::to_string(i), "");
  EXPECT_EQ(loadProvisionObservers(w, "", "").size(), 1u);
  // The 257th entry makes the listing overflow, and the scan refuses to choose.
  write(w + "/other-last", "");
  EXPECT_EQ(testing::ErrorOf([&] { loadProvisionObservers(w, "", ""); }),
            "too many cached setups; select --setup ID or --receipt FILE");

  const std::string missing =
      "no private prepared setups found; prepare a monitor-capable installer first";
  EXPECT_EQ(testing::ErrorOf([&] { loadProvisionObservers(dir_.File("gone"), "", ""); }), missing);
  ::chmod(w.c_str(), 0755);
  EXPECT_EQ(testing::ErrorOf([&] { loadProvisionObservers(w, "", ""); }), missing);
}

TEST_F(Receipts, TheCommandChecksItsOptionsFirst) {
  const provisionObserver o = provision::newProvisionObserver(kReceiptFactory);
  const std::string good = write(dir_.File("a.img.json"), receipt(o));
  struct optionCase {
    std::vector<std::string> words;
  } cases[] = {
      {{"--setup", "ab"}},
      {{"--setup", "000000000000000A"}},
      {{"--receipt", good, "--setup", "0000000000000001"}},
      {{"--timeout=-1s", "--receipt", good}},
      {{"--receipt", good, "left"}},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(testing::ErrorOf([&] { provisionMonitorCommand(c.words, out, err); }),
              "invalid provisioning monitor options")
        << c.words[0];
    EXPECT_EQ(out.str() + err.str(), "");
  }
  std::ostringstream out, err;
  const std::vector<std::string> help{"--help"};
  // Help prints the usage to err and returns without error.
  provisionMonitorCommand(help, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "Usage of provision monitor:\n"
            "  -json\n"
            "    \tStream authenticated public status as JSON lines\n"
            "  -once\n"
            "    \tExit after the first authenticated completion or failure\n"
            "  -receipt string\n"
            "    \tPrivate prepared .img.json receipt from another workstation\n"
            "  -setup string\n"
            "    \tMonitor one local setup ID; default uses recent prepared setups\n"
            "  -timeout duration\n"
            "    \tOptional monitoring deadline; otherwise Ctrl+C stops\n"
            "  -work-dir string\n"
            "    \tPrivate setup directory\n");
}

TEST_F(Receipts, TheDefaultWorkDirectoryIsInTheUserCache) {
  const testing::ScopedEnv cache("XDG_CACHE_HOME", dir_.File("cache"));
  const std::string w = dir_.File("cache/molvex/provisioning/setups");
  // The receipt has no observer, so this error proves that the default path under XDG_CACHE_HOME
  // was found and read.
  write(w + "/0000000000000001/installer.img.json", receipt(std::nullopt));
  std::ostringstream out, err;
  const std::vector<std::string> words{"--setup", "0000000000000001"};
  EXPECT_EQ(testing::ErrorOf([&] { provisionMonitorCommand(words, out, err); }),
            "no prepared installer with LAN monitoring found; run molv provision with an updated OS"
            " image (older installer images do not broadcast status)");
}

}  // namespace
}  // namespace molv::monitor
