/*
 * Tests the parent side of the elevated write with a scripted elevation. Its child never writes a
 * result and answers each wait from a per-case function. Each case starts from a fresh private
 * folder holding a Windows media record and a prepared image whose hash matches its sidecar. The
 * table test covers each way the writer cannot be followed. For each case it checks the error
 * text, the progress output, whether the cancel file remains, and that no result file is left. A
 * second test checks that flashProvisionMedia refuses an unelevated process before reading any
 * file and prints nothing.
 */
#include "media/elevation.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/error.h"
#include "crypto/sha256.h"
#include "media/write_target.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "testing/testing.h"

namespace molv::media {
namespace {

using molv::testing::ErrorOf;
using molv::testing::TempDir;

// Must equal the text authorizedProvisionFlash prints before launching; every case expects it
// first, even a refused launch.
constexpr char kApproveLine[] =
    "Administrator permission is needed only to write and verify the selected SD card. Approve "
    "the Windows UAC prompt for molv.\n";

// A child that answers each wait as the case says and never writes a result.
class scriptedChild final : public provisionElevatedChild {
 public:
  explicit scriptedChild(std::function<state()> wait) : wait_(std::move(wait)) {}
  state Wait(std::chrono::milliseconds) override { return wait_(); }
  // No case reaches this, since each ends in a launch error, a wait error, the other state or
  // cancellation.
  int ExitCode() override { return 1; }

 private:
  std::function<state()> wait_;
};

class scriptedElevation final : public provisionElevation {
 public:
  bool Elevated() override { return false; }
  std::string Executable() override { return "molv"; }
  std::unique_ptr<provisionElevatedChild> Launch(const std::string&,
                                                 const std::vector<std::string>& args) override {
    // Relies on the argument order built by authorizedProvisionFlash; at() throws if that order
    // ever shortens.
    result = args.at(7);  // the word after --output
    // The hook runs before the child exists, so a throwing hook models a refused launch.
    if (onLaunch) onLaunch(result);
    return std::make_unique<scriptedChild>(wait);
  }

  std::function<void(const std::string& result)> onLaunch;
  std::function<provisionElevatedChild::state()> wait;
  std::string result;
};

// Any Lstat error counts as absent.
bool present(const std::string& path) {
  try {
    platform::Lstat(path);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// A private setup folder with a Windows card's record and a verified installer image.
struct elevationSetup {
  TempDir dir;
  std::string folder = dir.File("setup");
  std::string media = folder + "/media.json";
  std::string image = folder + "/installer.img";
  elevationSetup() {
    privatefile::EnsureDir(folder);
    // The record must pass admitProvisionMedia with platform windows, or every case would stop at
    // the identity refusal before any launch.
    privatefile::Create(media).Write(
        R"({"schemaVersion":2,"device":"\\\\.\\PhysicalDrive4","bytes":17179869184,)"
        R"("serial":"S4","product":"SD Card Reader","treePath":"\\Device\\Harddisk4\\DR4/)"
        R"(0123456789abcdef0123456789abcdef","platform":"windows","sectorBytes":512,)"
        R"("generation":"0123456789abcdef0123456789abcdef/1"})");
    // The sidecar's imageSHA256 and imageBytes are derived from this content, so readPreparedImage
    // accepts the image.
    const std::string content(8192, 'i');
    privatefile::Create(image).Write(content);
    privatefile::Create(image + ".json")
        .Write(R"({"schemaVersion":1,"prepared":true,"imageSHA256":")" +
               crypto::Sha256Hex(content) +
               R"(","imageBytes":8192,"board":"nanopi-m5","medium":"nvme","version":"3.1.0",)"
               R"("targetSelector":{"kind":"single-nvme","minimumBytes":11811160064},)"
               R"("deviceAllowance":1})");
  }
};

TEST(ElevatedWriter, AWriterThatCannotBeFollowedKeepsItsCancelFile) {
  using state = provisionElevatedChild::state;
  struct followCase {
    std::string name;
    std::function<state()> wait;
    bool cancelBeforeWait;  // the run is cancelled and the cancel file cannot be written
    bool launchRefused;     // the UAC prompt is refused: the launch fails
    std::string error;
    std::string progress;  // after the approval line
    bool cancelFileLeft;
  } cases[] = {
      {"the UAC prompt is refused",
       [] { return state::exited; },
       false,
       true,
       "Windows Administrator approval was not granted: ShellExecuteExW: The operation was "
       "canceled by the user.",
       "",
       true},
      {"the wait fails",
       []() -> state { throw Error("wait refused"); },
       false,
       false,
       "cannot confirm elevated writer exit; keep the card inserted until it stops: wait refused",
       "",
       true},
      {"neither running nor exited",
       [] { return state::other; },
       false,
       false,
       "unexpected elevated writer state; cancellation retained; keep the card inserted until "
       "the writer stops",
       "",
       true},
      {"the cancel file cannot be written",
       [] { return state::exited; },
       true,
       false,
       "SD writing cancelled; the image is retained and the card must be rewritten before boot",
       "Waiting for the elevated writer to stop; do not remove the card yet.\n",
       false},
  };
  for (const followCase& c : cases) {
    elevationSetup setup;
    // A cancellable context lets a case cancel from inside its launch hook.
    const Context ctx = Context::WithCancel(Context::Background());
    scriptedElevation elevation;
    elevation.wait = c.wait;
    if (c.cancelBeforeWait) {
      elevation.onLaunch = [&](const std::string& result) {
        // A directory at the cancel path makes writeCancel fail, so the wait notice is printed.
        // The cancel comes during launch, so the first loop pass already sees it.
        platform::MakeDirs(result + ".cancel", 0700);  // where the cancel file would go
        ctx.Cancel();
      };
    }
    if (c.launchRefused) {
      // This hook replaces any set above, so a refused launch never cancels.
      elevation.onLaunch = [](const std::string&) {
        throw Error("Windows Administrator approval was not granted",
                    std::make_exception_ptr(
                        Error("ShellExecuteExW: The operation was canceled by the user.")));
      };
    }
    std::ostringstream progress;
    EXPECT_EQ(ErrorOf([&] {
                authorizedProvisionFlash(ctx, elevation, setup.image, setup.media, false, progress);
              }),
              c.error)
        << c.name;
    EXPECT_EQ(progress.str(), kApproveLine + c.progress) << c.name;
    // In the cancelled case the cancel path is a directory, so presence says nothing there and is
    // skipped.
    if (!c.cancelBeforeWait) {
      EXPECT_EQ(present(elevation.result + ".cancel"), c.cancelFileLeft) << c.name;
    }
    // The scripted child writes no result in any case, so no result file may exist, whether or not
    // the exit was seen.
    EXPECT_FALSE(present(elevation.result)) << c.name;
  }
}

TEST(ElevatedWriter, AnUnelevatedProcessWritesNoCardItself) {
  // The refusal comes before any file is read: neither path exists.
  TempDir dir;
  const auto host = SystemStorageHost();
  std::ostringstream progress;
  EXPECT_EQ(ErrorOf([&] {
              flashProvisionMedia(Context::Background(),
                                  *host,
                                  dir.File("image"),
                                  dir.File("media.json"),
                                  progress,
                                  false);
            }),
            "SD writing requires Administrator; use molv provision for the UAC prompt");
  // The refusal is raised before anything is printed, so progress stays empty.
  EXPECT_EQ(progress.str(), "");
}

}  // namespace
}  // namespace molv::media
