/*
 * Tests the saved state of a guided setup: the checks of a plan read back from disk, its JSON key
 * order, atomic saving of plan.json even when the saving process is killed, the reading of a
 * downloaded setup file, the summary text, the comparison of an issued profile with the plan, how
 * the management client is made, and setup IDs and work directories. Three builders,
 * provisionerPlan, sdPlan and directPlan, each return a plan the checks accept, and with derives
 * variants from them. The table tests compare the exact error text from ErrorOf with the expected
 * one, where "(no error)" means success. clientWorld swaps the network and sign-in services for
 * recording fakes.
 */
#include "guided/flow_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "operator/defaults.h"
#include "operator/profile.h"
#include "platform/file.h"
#include "platform/testing/fifo_at_open.h"
#include "privatefile/file.h"
#include "provision/profile.h"
#include "testing/testing.h"

namespace molv::guided {
namespace {

using molv::testing::ErrorOf;
using molv::testing::ReadFile;
using molv::testing::ScopedEnv;
using molv::testing::TempDir;

// Sixteen lower-case hexadecimal digits, the form newSetupID produces; the "upper-case id" case
// shows that the same digits in upper case are refused.
constexpr const char* kID = "0123456789abcdef";
// Release IDs are 64 lower-case characters. The application release is made different from the
// platform release, so a profile that carries one in place of the other is caught.
const std::string kRelease(64, 'a');
const std::string kAppRelease(64, 'c');

// The base plan the checks accept: an installer image saved to an absolute path, with an unlimited
// allowance, train "none" and no application selection. Every other builder starts from it.
provisionFlowPlan provisionerPlan() {
  provisionFlowPlan p;
  p.ID = kID;
  p.Stage = "confirmed";
  p.Origin = "https://molvex.example";
  p.Team = "acme";
  p.Project = "field";
  p.Platform = "nanopi-m5";
  p.Topology = "nvme-provisioner";
  p.ReleaseID = kRelease;
  p.ReleaseVersion = "2026.1.0";
  p.Train = "none";
  // An unlimited allowance is encoded as "count":null, as WritesItsKeysInOrder expects.
  p.Count = op::deviceAllowance(op::deviceAllowance::kUnlimited);
  p.Mode = "image";
  p.Output = "/home/op/molvex-nanopi-m5-nvme-provisioner.img";
  return p;
}

// A card of 32 GiB, which is 34359738368 bytes. That is whole 512-byte sectors inside the 12–256
// GiB range the standalone checks take. The summary shows it in decimal units as 34.36 GB.
media::ProvisionMedia card() {
  return {.SchemaVersion = 2,
          .Device = "/dev/sdb",
          .Bytes = std::int64_t{32} << 30,
          .Serial = "0123ABCD",
          .Product = "SD Card",
          .TreePath = "/sys/devices/usb1/1-1",
          .Platform = "linux",
          .SectorBytes = 512,
          .Generation = "boot-1/3"};
}

// A standalone card written now: flash mode needs Media, and DiskBytes must equal Media->Bytes.
// The table tests the edges: 12884901888 (12 GiB) and 274877906944 (256 GiB) pass, while 512 bytes
// below or above either one, or 12884902000 (not a multiple of 512), is refused.
provisionFlowPlan sdPlan() {
  provisionFlowPlan p = provisionerPlan();
  p.Topology = "sd-runtime";
  p.Mode = "flash";
  // Writing media directly leaves no output path.
  p.Output.clear();
  p.Media = card();
  p.DiskBytes = p.Media->Bytes;
  return p;
}

// 500107862016 is 976773168 sectors of 512 bytes, inside the 11 GiB–16 TiB range the direct checks
// accept.
constexpr std::int64_t kDriveBytes = std::int64_t{500107862016};

// The identity of an external drive for a direct write. A Bytes that differs from the plan's
// DiskBytes, or a Platform of "windows", makes it "differ" in the table.
media::ProvisionNVMeMedia drive() {
  return {.SchemaVersion = 1,
          .Platform = "darwin",
          .Device = "/dev/disk4",
          .Bytes = kDriveBytes,
          .Serial = "S5GX",
          .Product = "Samsung SSD 980",
          .TreePath = "IOService:/usb/disk4",
          .Generation = "attach-1",
          .Transport = "USB"};
}

// A direct plan saved to a file: it needs FirmwareReady and an exact DiskBytes. It carries no
// DirectMedia because it is in image mode.
provisionFlowPlan directPlan() {
  provisionFlowPlan p = provisionerPlan();
  p.Topology = "nvme-direct";
  p.Output = "/home/op/molvex-nanopi-m5-nvme-direct.molv";
  p.DiskBytes = kDriveBytes;
  p.FirmwareReady = true;
  return p;
}

// An exact target drive. It is accepted only with an allowance of one device and with every field
// filled; clearing Model alone is refused.
provision::ProvisionTarget target() {
  return {
      .Device = "/dev/nvme0n1", .Model = "WD Blue SN580", .Serial = "23A1", .Bytes = kDriveBytes};
}

// A fixed application as the questions leave it.
void fixApplication(provisionFlowPlan& p, const std::string& mode = "version",
                    const std::string& version = "1.2.3") {
  // Version mode needs a release ID as well; the "version without release" case is refused.
  p.ApplicationMode = mode;
  p.ApplicationVersion = version;
  p.ApplicationReleaseID = kAppRelease;
}

// Writing media now instead of saving a file.
void writeNow(provisionFlowPlan& p) {
  p.Mode = "flash";
  p.Output.clear();
}

// One validateFlowPlan case. An empty want means the plan must be accepted.
struct planCase {
  std::string name;
  std::function<provisionFlowPlan()> plan;
  std::string want;  // empty: accepted
};

// Captures the builder and the change by value. Each call builds a fresh plan, so no case sees
// another case's changes.
template <typename F>
std::function<provisionFlowPlan()> with(provisionFlowPlan (*base)(), F change) {
  return [base, change] {
    provisionFlowPlan p = base();
    change(p);
    return p;
  };
}

// Each group of checks has its own error text, and validateFlowPlan must give exactly that text
// for every malformed plan.
TEST(ValidateFlowPlan, RefusesEveryMalformedPlanWithItsText) {
  using P = provisionFlowPlan;
  // Shared error texts, one per group of checks; the single cases below spell out their own texts.
  constexpr const char* kPlan = "invalid saved provisioning plan";
  constexpr const char* kIdentity = "invalid saved setup identity";
  constexpr const char* kSelection = "invalid saved application selection";
  constexpr const char* kChoices = "invalid saved provisioning choices";
  constexpr const char* kSD = "invalid standalone SD capacity/media plan";
  constexpr const char* kDirect = "invalid saved direct NVMe plan";
  const std::vector<planCase> cases = {
      {"installer image", provisionerPlan, ""},
      {"standalone card", sdPlan, ""},
      {"direct plan", directPlan, ""},
      {"direct write",
       with(directPlan,
            [](P& p) {
              // A direct write needs the identity of the drive it erases, and that identity's
              // Bytes must match DiskBytes.
              writeNow(p);
              p.DirectMedia = drive();
            }),
       ""},
      {"version 2", with(provisionerPlan, [](P& p) { p.Version = 2; }), kPlan},
      {"upper-case id", with(provisionerPlan, [](P& p) { p.ID = "0123456789ABCDEF"; }), kPlan},
      {"other mode", with(provisionerPlan, [](P& p) { p.Mode = "write"; }), kPlan},
      {"other topology", with(provisionerPlan, [](P& p) { p.Topology = "usb"; }), kPlan},
      {"no platform", with(provisionerPlan, [](P& p) { p.Platform.clear(); }), kPlan},
      {"bad team", with(provisionerPlan, [](P& p) { p.Team = "Acme"; }), kIdentity},
      {"no project", with(provisionerPlan, [](P& p) { p.Project.clear(); }), kIdentity},
      {"upper-case release",
       with(provisionerPlan, [](P& p) { p.ReleaseID = std::string(64, 'A'); }),
       kIdentity},
      {"imported image needs no team",
       with(provisionerPlan,
            [](P& p) {
              // An imported image written to a card may have no team, project or platform release,
              // since nothing is issued by the service.
              p.Team = p.Project = p.ReleaseID = "";
              writeNow(p);
              p.ImportedImage = "/home/op/a.img";
              p.Media = card();
            }),
       ""},
      {"unknown application mode",
       with(provisionerPlan, [](P& p) { p.ApplicationMode = "later"; }),
       "invalid saved application startup mode"},
      {"fixed version", with(provisionerPlan, [](P& p) { fixApplication(p); }), ""},
      {"version with a train",
       with(provisionerPlan,
            [](P& p) {
              fixApplication(p);
              p.Train = "beta";
            }),
       kSelection},
      {"preloaded train",
       with(provisionerPlan,
            [](P& p) {
              // A train with a preloaded application is accepted, whereas a train with a fixed
              // version is refused.
              fixApplication(p, "preload", kAppRelease);
              p.Train = "beta";
            }),
       ""},
      {"version of 81 characters",
       with(provisionerPlan,
            [](P& p) {
              p.ApplicationMode = "version";
              // 81 ASCII characters is one over the limit.
              p.ApplicationVersion = std::string(81, 'v');
              p.ApplicationReleaseID = kAppRelease;
            }),
       kSelection},
      {"version of 80 two-byte characters",
       with(provisionerPlan,
            [](P& p) {
              p.ApplicationMode = "version";
              // 80 characters of two bytes each is 160 bytes, yet it is accepted. So the version
              // limit counts characters, not bytes.
              for (int i = 0; i < 80; ++i) p.ApplicationVersion += "é";
              p.ApplicationReleaseID = kAppRelease;
            }),
       ""},
      {"version without release",
       with(provisionerPlan,
            [](P& p) {
              // No ApplicationReleaseID is set, so the selection is incomplete.
              p.ApplicationMode = "version";
              p.ApplicationVersion = "1.2.3";
            }),
       kSelection},
      {"preload on a NanoPi direct plan",
       with(directPlan, [](P& p) { fixApplication(p, "preload"); }),
       kSelection},
      {"train with a version",
       with(provisionerPlan,
            [](P& p) {
              // A train selection must not carry version fields; that has its own error text.
              p.ApplicationMode = "train";
              p.Train = "beta";
              p.ApplicationVersion = "1.2.3";
            }),
       "version fields on a different application selection"},
      {"count 0", with(provisionerPlan, [](P& p) { p.Count = op::deviceAllowance(0); }), kChoices},
      {"count 1001",
       with(provisionerPlan, [](P& p) { p.Count = op::deviceAllowance(1001); }),
       kChoices},
      {"target for one device",
       with(provisionerPlan,
            [](P& p) {
              // A target is allowed for exactly one device. The same target with five devices is
              // refused.
              p.Count = op::deviceAllowance(1);
              p.Target = target();
            }),
       ""},
      {"target for five devices",
       with(provisionerPlan,
            [](P& p) {
              p.Count = op::deviceAllowance(5);
              p.Target = target();
            }),
       kChoices},
      {"inexact target",
       with(provisionerPlan,
            [](P& p) {
              p.Count = op::deviceAllowance(1);
              p.Target = target();
              // The target is only taken when it is whole; one empty field refuses the plan.
              p.Target->Model.clear();
            }),
       kChoices},
      {"relative output", with(provisionerPlan, [](P& p) { p.Output = "a.img"; }), kChoices},
      {"relative imported image", with(sdPlan, [](P& p) { p.ImportedImage = "a.molv"; }), kChoices},
      {"smallest card", with(sdPlan, [](P& p) { p.Media->Bytes = p.DiskBytes = 12884901888; }), ""},
      {"largest card", with(sdPlan, [](P& p) { p.Media->Bytes = p.DiskBytes = 274877906944; }), ""},
      {"card below 12 GiB",
       with(sdPlan, [](P& p) { p.Media->Bytes = p.DiskBytes = 12884901376; }),
       kSD},
      {"card above 256 GiB",
       with(sdPlan, [](P& p) { p.Media->Bytes = p.DiskBytes = 274877907456; }),
       kSD},
      {"card not whole sectors",
       with(sdPlan, [](P& p) { p.Media->Bytes = p.DiskBytes = 12884902000; }),
       kSD},
      {"card of another size", with(sdPlan, [](P& p) { p.DiskBytes -= 512; }), kSD},
      {"standalone firmware", with(sdPlan, [](P& p) { p.FirmwareReady = true; }), kSD},
      {"standalone saved plan",
       with(sdPlan,
            [](P& p) {
              // A standalone plan saved as a file needs no card identity.
              p.Mode = "image";
              p.Media.reset();
              p.Output = "/home/op/sd.molv";
            }),
       ""},
      {"direct without firmware", with(directPlan, [](P& p) { p.FirmwareReady = false; }), kDirect},
      {"direct with a card", with(directPlan, [](P& p) { p.Media = card(); }), kDirect},
      {"direct write without drive", with(directPlan, [](P& p) { writeNow(p); }), kDirect},
      {"direct disk too small",
       with(directPlan, [](P& p) { p.DiskBytes = std::int64_t{8} << 30; }),
       "direct NVMe requires an exact 512-sector target of 11 GiB–16 TiB"},
      {"drive of another size",
       with(directPlan,
            [](P& p) {
              // A drive 512 bytes smaller than the confirmed DiskBytes no longer counts as the
              // same drive.
              writeNow(p);
              p.DirectMedia = drive();
              p.DirectMedia->Bytes -= 512;
            }),
       "saved external NVMe identity differs"},
      {"drive on windows",
       with(directPlan,
            [](P& p) {
              writeNow(p);
              p.DirectMedia = drive();
              // Only the platform field differs, and that alone is enough for the identity check
              // to refuse the drive.
              p.DirectMedia->Platform = "windows";
            }),
       "saved external NVMe identity differs"},
      {"installer with disk bytes",
       with(provisionerPlan, [](P& p) { p.DiskBytes = 1 << 30; }),
       "direct choices on a different topology"},
      {"installer with firmware",
       with(provisionerPlan, [](P& p) { p.FirmwareReady = true; }),
       "direct choices on a different topology"},
      {"installer write without card",
       with(provisionerPlan, [](P& p) { writeNow(p); }),
       "saved card identity missing"},
      {"installer write to a foreign card",
       with(provisionerPlan,
            [](P& p) {
              // The device path is not a card path, so the whole-card identity is refused even
              // though the other fields are filled.
              writeNow(p);
              p.Media = card();
              p.Media->Device = "/dev/nvme0n1";
            }),
       "unsupported or incomplete whole-card identity"},
      {"unknown stage",
       with(provisionerPlan, [](P& p) { p.Stage = "written"; }),
       "unknown saved setup stage"},
      {"every stage but the known ones",
       with(provisionerPlan, [](P& p) { p.Stage.clear(); }),
       "unknown saved setup stage"},
  };
  // The plan is built before ErrorOf, so only validateFlowPlan's own error is caught and compared.
  for (const auto& c : cases) {
    const provisionFlowPlan plan = c.plan();
    // The case name is added to any failure so it can be found in the table.
    EXPECT_EQ(ErrorOf([&] { validateFlowPlan(kID, plan); }), c.want.empty() ? "(no error)" : c.want)
        << c.name;
  }
}

// Each of the six stage constants is accepted. Together with the "unknown stage" and empty-stage
// cases, this pins the stages to those six.
TEST(ValidateFlowPlan, TakesEachStage) {
  for (std::string_view stage : {kStageConfirmed,
                                 kStageCreatingProfile,
                                 kStageProfileCreated,
                                 kStagePrepared,
                                 kStageFlashPending,
                                 kStageComplete}) {
    provisionFlowPlan p = provisionerPlan();
    p.Stage = stage;
    EXPECT_EQ(ErrorOf([&] { validateFlowPlan(kID, p); }), "(no error)") << stage;
  }
}

// Keys follow the JsonFields order. Fields marked kOmitEmpty that are empty, such as hardware,
// diskBytes, expiresAt and media, are left out. lifetimeSeconds has no omit flag, so an empty
// value is written as null.
TEST(ProvisionFlowPlan, WritesItsKeysInOrder) {
  provisionFlowPlan p = provisionerPlan();
  EXPECT_EQ(json::Encode(p),
            R"({"version":1,"id":"0123456789abcdef","stage":"confirmed",)"
            R"("origin":"https://molvex.example","team":"acme","project":"field",)"
            R"("platform":"nanopi-m5","topology":"nvme-provisioner","releaseId":")" +
                kRelease +
                R"(","releaseVersion":"2026.1.0","train":"none","count":null,)"
                R"("lifetimeSeconds":null,"mode":"image",)"
                R"("output":"/home/op/molvex-nanopi-m5-nvme-provisioner.img"})");
  // An allowance of 0 cannot be encoded, so Encode throws. The save tests use this to make a save
  // fail.
  p.Count = op::deviceAllowance(0);
  EXPECT_NE(ErrorOf([&] { json::Encode(p); }), "(no error)");
}

// Lists the entries of a directory. The save tests use it to prove that no temporary file is left
// behind.
std::vector<std::string> names(const std::string& dir) { return platform::ListDir(dir); }

// The second save replaces the first. The file is the encoding plus a newline, it passes the
// private-file check, and it reads back into a plan that still validates.
TEST(SaveProvisionPlan, ReplacesThePlanAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string setup = dir.File("setup");
  privatefile::EnsureDir(setup);
  provisionFlowPlan first = provisionerPlan();
  provisionFlowPlan second = provisionerPlan();
  second.Stage = "creating-profile";
  saveProvisionPlan(setup, first);
  saveProvisionPlan(setup, second);
  EXPECT_EQ(names(setup), std::vector<std::string>{"plan.json"});
  EXPECT_EQ(ReadFile(setup + "/plan.json"), json::Encode(second) + "\n");
  privatefile::CheckFile(setup + "/plan.json");
  provisionFlowPlan back;
  provision::privateJSON(setup + "/plan.json", back);
  EXPECT_EQ(back.Stage, "creating-profile");
  EXPECT_EQ(ErrorOf([&] { validateFlowPlan(kID, back); }), "(no error)");
}

// Encoding fails before anything is put in place, so the old plan.json stays whole and no
// temporary file is left.
TEST(SaveProvisionPlan, FailureKeepsTheOldPlan) {
  TempDir dir;
  const std::string setup = dir.File("setup");
  privatefile::EnsureDir(setup);
  const provisionFlowPlan first = provisionerPlan();
  saveProvisionPlan(setup, first);
  provisionFlowPlan broken = provisionerPlan();
  broken.Count = op::deviceAllowance(0);  // cannot be written
  EXPECT_NE(ErrorOf([&] { saveProvisionPlan(setup, broken); }), "(no error)");
  EXPECT_EQ(names(setup), std::vector<std::string>{"plan.json"});
  EXPECT_EQ(ReadFile(setup + "/plan.json"), json::Encode(first) + "\n");
}

// A child saves two plans in turn without end while the parent kills it at random moments; the
// plan on disk is always one of them, whole.
TEST(SaveProvisionPlan, SurvivesKills) {
  // Plan b differs from a in topology, media and stage, so the two texts cannot be mistaken for
  // each other.
  TempDir dir;
  const std::string setup = dir.File("setup");
  privatefile::EnsureDir(setup);
  provisionFlowPlan a = provisionerPlan();
  provisionFlowPlan b = sdPlan();
  b.Stage = "flash-pending";
  saveProvisionPlan(setup, a);
  const std::string textA = json::Encode(a) + "\n";
  const std::string textB = json::Encode(b) + "\n";
  // Each kill comes after a random pause of up to 3000 microseconds, so kills land at varied
  // points of a save.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(0, 3000);
  int saves = 0;
  for (int round = 0; round < 300; ++round) {
    // The child only saves and never returns to the test code. It leaves through _exit(3) if a
    // save throws.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        try {
          // The saves alternate b, a, b and so on, starting with b at i = 0, so plan.json keeps
          // changing between the two.
          saveProvisionPlan(setup, i % 2 ? a : b);
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    ::usleep(static_cast<useconds_t>(pause(random)));
    ::kill(child, SIGKILL);
    // WIFSIGNALED tells a kill apart from the child stopping by itself, which here would mean a
    // save threw and the child left through _exit(3).
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself";
    // A torn or mixed file would match neither text; the plan must be exactly one of the two, byte
    // for byte.
    const std::string now = ReadFile(setup + "/plan.json");
    ASSERT_TRUE(now == textA || now == textB) << "round " << round << ": " << now;
    provisionFlowPlan back;
    // The file must also still pass privateJSON's reading, not only match as text.
    provision::privateJSON(setup + "/plan.json", back);
    ++saves;
  }
  // Every one of the 300 rounds must reach this point, because an ASSERT stops the test at the
  // first bad round.
  EXPECT_EQ(saves, 300);
}

// readSetupDownload

provision::ProvisioningProfile smallProfile() {
  // The smallest profile used as a setup file: a schema, a team and a project.
  provision::ProvisioningProfile p;
  p.SchemaVersion = 2;
  p.Organization = "acme";
  p.Fleet = "field";
  return p;
}

struct setupFileCase {
  std::string name;
  std::function<void(const std::string& path)> make;
  std::string want;
};

// The limit is 262144 bytes. Trailing spaces keep the JSON valid, so the two size cases differ
// only in length: exactly the limit passes, and one byte more is refused.
TEST(ReadSetupDownload, ReadsOnlyABoundedRegularFileHoldingOneProfile) {
  const std::string profile = json::Encode(smallProfile());
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  constexpr const char* kBounded = "setup must be a bounded regular file";
  constexpr const char* kInvalid = "invalid provisioning setup file";
  const std::vector<setupFileCase> cases = {
      {"profile", [&](const std::string& p) { write(p, profile); }, ""},
      {"exactly 262144 bytes",
       [&](const std::string& p) { write(p, profile + std::string(262144 - profile.size(), ' ')); },
       ""},
      {"262145 bytes",
       [&](const std::string& p) { write(p, profile + std::string(262145 - profile.size(), ' ')); },
       kBounded},
      {"a link",
       [&](const std::string& p) {
         // A symbolic link is refused even when it points at a valid profile, so the link itself
         // is checked and not what it points to.
         write(p + ".real", profile);
         std::filesystem::create_symlink(p + ".real", p);
       },
       kBounded},
      {"a directory",
       [&](const std::string& p) { std::filesystem::create_directory(p); },
       kBounded},
      {"unknown key",
       [&](const std::string& p) {
         // The closing brace is removed and an extra key is added, so only the unknown key makes
         // the file invalid.
         write(p, profile.substr(0, profile.size() - 1) + R"(,"extra":1})");
       },
       kInvalid},
      {"a second value", [&](const std::string& p) { write(p, profile + "\n{}"); }, kInvalid},
      {"not JSON", [&](const std::string& p) { write(p, "setup"); }, kInvalid},
      {"empty", [&](const std::string& p) { write(p, ""); }, kInvalid},
  };
  // Each case gets its own directory, so a link or directory left by one case cannot affect the
  // next.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("molvex-provisioning.json");
    c.make(path);
    provision::ProvisioningProfile got;
    EXPECT_EQ(ErrorOf([&] { readSetupDownload(path, got); }),
              c.want.empty() ? "(no error)" : c.want)
        << c.name;
    if (c.want.empty()) {
      // A file that is accepted must decode to the same profile, seen by re-encoding it.
      EXPECT_EQ(json::Encode(got), profile) << c.name;
    }
  }
}

// A missing file is reported as the system's lstat error with the path, not as one of the setup
// texts.
TEST(ReadSetupDownload, AMissingFileIsTheSystemsError) {
  TempDir dir;
  provision::ProvisioningProfile got;
  EXPECT_EQ(ErrorOf([&] { readSetupDownload(dir.File("absent.json"), got); }),
            "lstat " + dir.File("absent.json") + ": no such file or directory");
}

// A FIFO put in the checked file's place before it is opened is not waited on for a writer: the
// file opened is not the one looked at.
TEST(ReadSetupDownload, AFifoPutInPlaceBeforeTheOpenIsNotWaitedOn) {
  // The checked path holds a valid profile. The FIFO is put in its place when the file is opened,
  // and the expected text shows the change is reported instead of reading from the FIFO.
  TempDir dir;
  const std::string path = dir.File("molvex-provisioning.json");
  std::ofstream(path, std::ios::binary) << json::Encode(smallProfile());
  const platform::testing::FifoAtOpen fifo(path, 1);
  const platform::testing::WaitLimit limit;
  provision::ProvisioningProfile got;
  EXPECT_EQ(ErrorOf([&] { readSetupDownload(path, got); }), "setup file changed during import");
  EXPECT_TRUE(fifo.Swapped());
}

// provisionPlanSummary

// The lines every summary opens with.
std::vector<std::string> planHead(const std::string& topology, const std::string& platform,
                                  const std::string& version) {
  // The five lines every summary starts with: an empty line, the title, the topology, the platform
  // and the release version.
  return {"",
          "Provisioning plan",
          "  Topology: " + topology,
          "  Platform: " + platform,
          "  OS image: " + version};
}

// Appends the plan-specific lines to the head, in order.
std::vector<std::string> lines(std::vector<std::string> head,
                               const std::vector<std::string>& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

struct summaryCase {
  std::string name;
  std::function<provisionFlowPlan()> plan;
  std::vector<std::string> lines;
};

// TZ is set to UTC and tzset is called, so the expiry times print the same everywhere.
TEST(ProvisionPlanSummary, ShowsEachPlanLineByLine) {
  using P = provisionFlowPlan;
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const std::vector<summaryCase> cases = {
      {"reusable installer",
       provisionerPlan,
       lines(planHead("nvme-provisioner", "nanopi-m5", "2026.1.0"),
             {"  Team/project: acme / field",
              "  Device allowance: unlimited",
              "  Application: enroll only",
              "  Enrollment key: never expires",
              "  Save image: /home/op/molvex-nanopi-m5-nvme-provisioner.img",
              "  On SD boot: erase the single internal NVMe, install the OS, then shut down. This "
              "card "
              "is reusable across the device allowance."})},
      {"train with lifetime and exact target",
       with(provisionerPlan,
            [](P& p) {
              // With one device and an exact target, the boot line names the drive's model and
              // serial instead of the reusable-card text. A train is shown as an assignment with a
              // download after connectivity.
              p.Train = "beta";
              p.ApplicationMode = "train";
              p.Count = op::deviceAllowance(1);
              p.LifetimeSeconds = 86400;
              p.Target = target();
            }),
       lines(planHead("nvme-provisioner", "nanopi-m5", "2026.1.0"),
             {"  Team/project: acme / field",
              "  Device allowance: 1",
              "  Assign application train: beta",
              "  Download application after cloud connectivity established",
              "  Enrollment key lifetime: 86400 seconds",
              "  Save image: /home/op/molvex-nanopi-m5-nvme-provisioner.img",
              "  On SD boot: erase NVMe WD Blue SN580 / 23A1, then shut down."})},
      {"preloaded version on a card, with expiries and hardware",
       with(sdPlan,
            [](P& p) {
              // Preload mode shows both the assignment and the preload line, each with the
              // version.
              p.Platform = "raspberry-pi-4";
              p.ApplicationMode = "preload";
              p.ApplicationVersion = "1.2.3";
              p.Count = op::deviceAllowance(25);
              // The summary drops the milliseconds and shows 2026-01-01T00:00:00Z.
              p.ExpiresAt = 1767225600123;  // 2026-01-01T00:00:00.123Z
              // This is 3600000 ms, one hour, after the key expiry, so it prints as 01:00:00Z.
              p.DownloadExpiresAt = 1767229200000;
              // The optional hardware is shown in the order given, joined by ", ", before the team
              // line.
              p.Hardware = protocol::HardwareSelection{{}, {"hat", "fan"}};
            }),
       lines(planHead("sd-runtime", "raspberry-pi-4", "2026.1.0"),
             {"  Optional hardware: hat, fan",
              "  Team/project: acme / field",
              "  Device allowance: 25",
              "  Assign application version: 1.2.3 (fixed version)",
              "  Preload application: 1.2.3 (offline first boot)",
              "  Enrollment key expires: 2026-01-01T00:00:00Z",
              "  Image downloads expire: 2026-01-01T01:00:00Z",
              "  ERASE SD: SD Card · 34.36 GB · /dev/sdb · serial 0123ABCD",
              "  Standalone SD capacity: 34359738368 bytes. This card stays in the device. No NVMe "
              "or "
              "board SPI is modified."})},
      {"fixed version downloaded",
       with(provisionerPlan,
            [](P& p) {
              p.ApplicationMode = "version";
              p.ApplicationVersion = "2.0";
            }),
       lines(planHead("nvme-provisioner", "nanopi-m5", "2026.1.0"),
             {"  Team/project: acme / field",
              "  Device allowance: unlimited",
              "  Assign application version: 2.0 (fixed version)",
              "  Download application after cloud connectivity established",
              "  Enrollment key: never expires",
              "  Save image: /home/op/molvex-nanopi-m5-nvme-provisioner.img",
              "  On SD boot: erase the single internal NVMe, install the OS, then shut down. This "
              "card "
              "is reusable across the device allowance."})},
      {"imported image onto a drive",
       with(directPlan,
            [](P& p) {
              // With no team or project, the summary has no team, allowance, application or key
              // lines.
              p.Team = p.Project = "";
              p.Mode = "flash";
              p.DirectMedia = drive();
              // The escape byte is shown as "?", so outside text cannot send terminal control
              // sequences. 500107862016 bytes is shown as 500.11 GB.
              p.DirectMedia->Product = "Drive\x1b[31m";
            }),
       lines(planHead("nvme-direct", "nanopi-m5", "2026.1.0"),
             {"  ERASE NVMe: Drive?[31m · 500.11 GB · /dev/disk4 · serial S5GX",
              "  Exact NVMe capacity: 500107862016 bytes. The board boot firmware must support the "
              "selected storage path.",
              "  First NVMe boot: generate device/SSH identity, initialize local storage, then "
              "enroll "
              "when online. No board SPI is written."})},
      {"outside text filtered",
       with(provisionerPlan,
            [](P& p) {
              // A tab and a newline become "?", and an invalid byte becomes U+FFFD, which is
              // encoded as EF BF BD in the expected head.
              p.ReleaseVersion = "v\t1\xff";
              p.Output = "/home/op/a\nb.img";
            }),
       lines(planHead("nvme-provisioner", "nanopi-m5", "v?1\xef\xbf\xbd"),
             {"  Team/project: acme / field",
              "  Device allowance: unlimited",
              "  Application: enroll only",
              "  Enrollment key: never expires",
              "  Save image: /home/op/a?b.img",
              "  On SD boot: erase the single internal NVMe, install the OS, then shut down. This "
              "card "
              "is reusable across the device allowance."})},
  };
  // Every line of the summary, including the empty first one, ends with a newline.
  for (const auto& c : cases) {
    std::string want;
    for (const std::string& line : c.lines) want += line + "\n";
    EXPECT_EQ(provisionPlanSummary(c.plan()), want) << c.name;
  }
}

// profileMatchesPlan

provision::provisionApplication fixedVersion(const std::string& version,
                                             const std::string& release) {
  // Builds a fixed-version application. With an empty release, Release is left unset.
  provision::provisionApplication a;
  a.Mode = "version";
  a.Version = version;
  if (!release.empty()) a.Release = protocol::Release{release, "", ""};
  return a;
}

// A profile issued exactly for the plan, with medium "nvme" as the installer topology needs. Each
// case then changes one side.
provision::ProvisioningProfile issuedFor(const provisionFlowPlan& p) {
  provision::ProvisioningProfile profile;
  profile.SchemaVersion = 2;
  profile.PlatformReleaseID = p.ReleaseID;
  profile.PlatformVersion = p.ReleaseVersion;
  profile.Fleet = p.Project;
  profile.Organization = p.Team;
  profile.Board = p.Platform;
  profile.Medium = "nvme";
  profile.DeviceAllowance = p.Count;
  return profile;
}

struct matchCase {
  std::string name;
  std::function<void(provision::ProvisioningProfile&, provisionFlowPlan&)> change;
  std::string want;
};

// Each field of the issued profile that mirrors a plan choice must match, and each group of fields
// has its own error text.
TEST(ProfileMatchesPlan, ComparesTheIssuedProfileWithThePlan) {
  using Prof = provision::ProvisioningProfile;
  constexpr const char* kDiffers = "provisioning profile differs from the confirmed plan";
  constexpr const char* kAllowance =
      "provisioning profile allowance or train differs from the confirmed plan";
  const std::vector<matchCase> cases = {
      {"as issued", [](Prof&, provisionFlowPlan&) {}, ""},
      {"hardware only in the profile",
       [](Prof& f, provisionFlowPlan&) {
         // Hardware only in the profile is refused, so an unset plan selection does not match a
         // set one.
         f.Hardware = protocol::HardwareSelection{{}, {"hat"}};
       },
       "hardware selection differs from the confirmed plan"},
      {"hardware in another order",
       [](Prof& f, provisionFlowPlan& p) {
         // The same items in another order are refused, so the hardware is compared in order.
         f.Hardware = protocol::HardwareSelection{{}, {"hat", "fan"}};
         p.Hardware = protocol::HardwareSelection{{}, {"fan", "hat"}};
       },
       "hardware selection differs from the confirmed plan"},
      {"same hardware",
       [](Prof& f, provisionFlowPlan& p) {
         // Equal selections, including their first three fields, match.
         f.Hardware = p.Hardware = protocol::HardwareSelection{{"id", "pay", "sig"}, {"hat"}};
       },
       ""},
      {"other release",
       [](Prof& f, provisionFlowPlan&) { f.PlatformReleaseID = kAppRelease; },
       kDiffers},
      {"other version", [](Prof& f, provisionFlowPlan&) { f.PlatformVersion = "1"; }, kDiffers},
      {"other project", [](Prof& f, provisionFlowPlan&) { f.Fleet = "lab"; }, kDiffers},
      {"other team", [](Prof& f, provisionFlowPlan&) { f.Organization = "beta"; }, kDiffers},
      {"other board", [](Prof& f, provisionFlowPlan&) { f.Board = "raspberry-pi-5"; }, kDiffers},
      {"medium sd for an installer",
       [](Prof& f, provisionFlowPlan&) { f.Medium = "sd"; },
       kDiffers},
      {"schema 3 topology",
       [](Prof& f, provisionFlowPlan& p) {
         // A schema 3 profile carries a topology, and it is compared with the plan's topology.
         f.SchemaVersion = 3;
         f.Topology = "nvme-direct";
         p.Topology = "nvme-direct";
       },
       ""},
      {"fixed version as confirmed",
       [](Prof& f, provisionFlowPlan& p) {
         fixApplication(p);
         f.Application = fixedVersion("1.2.3", kAppRelease);
       },
       ""},
      {"fixed version with another release",
       [](Prof& f, provisionFlowPlan& p) {
         fixApplication(p);
         // The platform release is given in place of the application release, so the prepared
         // version is refused.
         f.Application = fixedVersion("1.2.3", kRelease);
       },
       "prepared application version differs from confirmed plan"},
      {"train where a train was confirmed",
       [](Prof& f, provisionFlowPlan& p) {
         p.ApplicationMode = "train";
         p.Train = "beta";
         f.ReleaseTrain = "beta";
       },
       ""},
      {"fixed version where a train was confirmed",
       [](Prof& f, provisionFlowPlan& p) {
         p.ApplicationMode = "train";
         // A fixed version in the profile where the plan has a train is an assignment mismatch,
         // not a version mismatch.
         f.Application = fixedVersion("1", "");
       },
       "application assignment differs from confirmed plan"},
      {"train where none was confirmed",
       [](Prof& f, provisionFlowPlan& p) {
         p.ApplicationMode = "none";
         f.ReleaseTrain = "beta";
       },
       "application assignment differs from confirmed plan"},
      {"other allowance",
       [](Prof& f, provisionFlowPlan&) { f.DeviceAllowance = op::deviceAllowance(5); },
       kAllowance},
      {"other train", [](Prof& f, provisionFlowPlan&) { f.ReleaseTrain = "beta"; }, kAllowance},
      {"schema 1 ignores the allowance",
       [](Prof& f, provisionFlowPlan&) {
         // With schema 1, a different allowance is not compared.
         f.SchemaVersion = 1;
         f.DeviceAllowance = op::deviceAllowance(5);
       },
       ""},
  };
  // Each case starts from a fresh base plan and the profile issued for it before applying its
  // change.
  for (const auto& c : cases) {
    provisionFlowPlan plan = provisionerPlan();
    provision::ProvisioningProfile profile = issuedFor(plan);
    c.change(profile, plan);
    EXPECT_EQ(ErrorOf([&] { profileMatchesPlan(profile, plan); }),
              c.want.empty() ? "(no error)" : c.want)
        << c.name;
  }
}

// provisionFlowClient

op::Profile signIn(const std::string& url, const std::string& team, const std::string& token,
                   const std::string& project = "") {
  // A saved CLI profile with the origin, team, project and token given.
  op::Profile p;
  p.URL = url;
  p.Team = team;
  p.Project = project;
  p.Token = token;
  return p;
}

// The profile file lives in a private folder, as in the user's configuration folder.
std::string privateConfig(const TempDir& dir) {
  // The config file's folder is made private, matching the user's configuration folder.
  privatefile::EnsureDir(dir.File("molvex"));
  return dir.File("molvex/config.json");
}

// One client test's world. The four environment variables are unset so the runner's own settings
// do not leak in. Requests and sign-ins are recorded for the checks.
struct clientWorld {
  TempDir dir;
  std::string config = privateConfig(dir);
  ScopedEnv url{"MOLVEX_URL", std::nullopt};
  ScopedEnv token{"MOLVEX_TOKEN", std::nullopt};
  ScopedEnv team{"MOLVEX_TEAM", std::nullopt};
  ScopedEnv project{"MOLVEX_PROJECT", std::nullopt};
  std::vector<std::string> requests;  // "METHOD path token"
  std::function<void(const op::Client&)> answerMe = [](const op::Client&) {};
  std::vector<std::string> logins;
  std::istringstream in;
  std::ostringstream out, err;

  // The fake request records "METHOD path token", then runs answerMe, which a test sets to throw,
  // and only then answers "{}".
  provisionFlowState state() {
    provisionFlowState s;
    s.err = &err;
    s.services.request = [this](const Context&,
                                const op::Client& c,
                                std::string_view method,
                                std::string_view path,
                                const json::Value*,
                                const replyReader& reply) {
      requests.push_back(std::string(method) + " " + std::string(path) + " " + c.profile.Token);
      answerMe(c);
      if (reply) reply("{}");
    };
    // The fake sign-in records its arguments and saves a default profile for the team asked, with
    // token "fresh" at the origin it was given.
    s.services.login = [this](const Context&,
                              const std::string& cfg,
                              const std::string& name,
                              const std::string& t,
                              bool noBrowser,
                              const std::string& origin,
                              std::ostream&) {
      logins.push_back(name + " " + t + " " + origin + (noBrowser ? " no-browser" : ""));
      op::Save(cfg, 1, "default", {{"default", signIn(origin, t, "fresh")}});
    };
    return s;
  }
  // Questions read from the given input and write to out. interactive decides whether anything may
  // be asked.
  provisionQuestions questions(bool interactive, const std::string& input = "") {
    in.str(input);
    return {&in, &out, interactive};
  }
  // Saves p as the only and default profile in the config file.
  void saveProfile(const op::Profile& p) { op::Save(config, 1, "default", {{"default", p}}); }
};

// The saved profile has no token, and a non-interactive run may not sign in. It fails without
// printing a prompt or starting a sign-in.
TEST(ProvisionFlowClient, NonInteractiveWithoutTokenAsksNothing) {
  clientWorld w;
  w.saveProfile(signIn("https://molvex.example", "acme", ""));
  provisionFlowOptions o;
  o.Config = w.config;
  auto state = w.state();
  EXPECT_EQ(ErrorOf([&] {
              provisionFlowClient(Context::Background(), o, nullptr, w.questions(false), state);
            }),
            "sign in first with molv login --team TEAM before non-interactive provisioning");
  EXPECT_EQ(w.out.str(), "");
  EXPECT_TRUE(w.logins.empty());
}

// A saved token is checked once with GET /me. The options then take the team, project and origin
// from the profile.
TEST(ProvisionFlowClient, UsesTheSavedProfile) {
  clientWorld w;
  w.saveProfile(signIn("https://molvex.example", "acme", "saved", "field"));
  provisionFlowOptions o;
  o.Config = w.config;
  auto state = w.state();
  provisionFlowClient(Context::Background(), o, nullptr, w.questions(false), state);
  EXPECT_EQ(w.requests, std::vector<std::string>{"GET /me saved"});
  EXPECT_EQ(state.client.profile.Token, "saved");
  EXPECT_EQ(o.Team, "acme");
  EXPECT_EQ(o.Project, "field");
  EXPECT_EQ(o.URL, "https://molvex.example");
}

// An explicitly given team or URL that differs from the saved one drops the saved token. No
// request is made, and the saved project is not taken over.
TEST(ProvisionFlowClient, AnotherTeamOrOriginDropsTheSavedToken) {
  for (const char* option : {"team", "url"}) {
    clientWorld w;
    w.saveProfile(signIn("https://molvex.example", "acme", "saved", "field"));
    provisionFlowOptions o;
    o.Config = w.config;
    if (std::string(option) == "team") o.Team = "beta";
    if (std::string(option) == "url") o.URL = "https://other.example";
    // set marks the options given on the command line, which is what makes the difference count
    // here.
    o.set.insert(option);
    auto state = w.state();
    EXPECT_EQ(ErrorOf([&] {
                provisionFlowClient(Context::Background(), o, nullptr, w.questions(false), state);
              }),
              "sign in first with molv login --team TEAM before non-interactive provisioning")
        << option;
    EXPECT_TRUE(w.requests.empty()) << option;
    EXPECT_EQ(o.Project, "") << option;
  }
}

// With no saved profile, an interactive run asks for the team, says why on err, and signs in at
// the default origin. The fresh token is then checked with GET /me.
TEST(ProvisionFlowClient, AsksForTheTeamAndSignsIn) {
  clientWorld w;
  provisionFlowOptions o;
  o.Config = w.config;
  o.Profile = "default";
  o.NoBrowser = true;
  auto state = w.state();
  provisionFlowClient(Context::Background(), o, nullptr, w.questions(true, "acme\n"), state);
  EXPECT_EQ(w.out.str(), "Team: ");
  EXPECT_EQ(w.err.str(), "Sign in to your team to prepare this device.\n");
  EXPECT_EQ(w.logins,
            std::vector<std::string>{"default acme " + std::string(op::kDefaultManagementOrigin) +
                                     " no-browser"});
  EXPECT_EQ(w.requests, std::vector<std::string>{"GET /me fresh"});
  EXPECT_EQ(state.client.profile.Token, "fresh");
}

// A 401 for the stale token leads to a new sign-in and a second GET /me with the fresh token.
TEST(ProvisionFlowClient, SignsInAgainWhenTheTokenIsRefused) {
  clientWorld w;
  w.saveProfile(signIn("https://molvex.example", "acme", "stale"));
  w.answerMe = [](const op::Client& c) {
    if (c.profile.Token == "stale") throw op::APIError(401, "Unauthorized");
  };
  provisionFlowOptions o;
  o.Config = w.config;
  auto state = w.state();
  provisionFlowClient(Context::Background(), o, nullptr, w.questions(true), state);
  EXPECT_EQ(w.requests, (std::vector<std::string>{"GET /me stale", "GET /me fresh"}));
}

// Other failures pass their text through, and bad input is refused. Every GET /me here fails with
// 500.
TEST(ProvisionFlowClient, OtherFailuresAndRefusals) {
  clientWorld w;
  w.saveProfile(signIn("https://molvex.example", "acme", "saved"));
  w.answerMe = [](const op::Client&) { throw op::APIError(500, "Internal Server Error"); };
  auto run = [&](provisionFlowOptions o,
                 const provision::ProvisioningProfile* setup,
                 bool interactive = false) {
    o.Config = w.config;
    auto state = w.state();
    return ErrorOf([&] {
      provisionFlowClient(Context::Background(), o, setup, w.questions(interactive), state);
    });
  };
  EXPECT_EQ(run({}, nullptr), "request failed (500): Internal Server Error");
  provisionFlowOptions badTeam;
  badTeam.Team = "Acme";
  // A team in upper case is refused with "invalid team".
  EXPECT_EQ(run(badTeam, nullptr), "invalid team");
  provision::ProvisioningProfile elsewhere;
  // The setup's coordinator differs from the saved profile's origin, and with no --url the run
  // refuses to switch.
  elsewhere.Coordinator = "https://other.example";
  EXPECT_EQ(run({}, &elsewhere),
            "setup coordinator differs from the selected CLI origin; use --url explicitly for "
            "another installation");
  provision::ProvisioningProfile download = elsewhere;
  // A download authorization makes the setup's coordinator be compared with the explicit --url
  // instead.
  download.DownloadAuthorization = provision::provisionDownloadAuthorization{"dl1.x", 1};
  provisionFlowOptions url;
  url.URL = "https://molvex.example";
  url.set.insert("url");
  EXPECT_EQ(run(url, &download), "setup coordinator differs from the selected origin");
  // A plain-HTTP coordinator that is not loopback is refused.
  download.Coordinator = "http://molvex.example";
  EXPECT_EQ(run({}, &download), "management requires HTTPS except on loopback");
}

TEST(ProvisionFlowClient, SignInMustGiveTheTeamAsked) {
  clientWorld w;
  provisionFlowOptions o;
  o.Config = w.config;
  o.Team = "acme";
  auto state = w.state();
  state.services.login = [&](const Context&,
                             const std::string& cfg,
                             const std::string&,
                             const std::string&,
                             bool,
                             const std::string& origin,
                             std::ostream&) {
    // The sign-in saves a profile for another team than the one asked, and that profile is
    // refused.
    op::Save(cfg, 1, "default", {{"default", signIn(origin, "other", "t")}});
  };
  EXPECT_EQ(ErrorOf([&] {
              provisionFlowClient(Context::Background(), o, nullptr, w.questions(true), state);
            }),
            "sign-in returned a different team or coordinator");
}

// A resumed setup takes the project and origin from its plan, not from the saved profile, and the
// saved token is still checked.
TEST(ProvisionFlowClient, AResumedSetupKeepsItsOwnTeamProjectAndOrigin) {
  clientWorld w;
  w.saveProfile(signIn("https://molvex.example", "acme", "saved"));
  provisionFlowOptions o;
  o.Config = w.config;
  auto state = w.state();
  state.plan = provisionerPlan();
  state.plan.Origin = "https://molvex.example";
  state.plan.Project = "field";
  provisionFlowClient(Context::Background(), o, nullptr, w.questions(false), state);
  EXPECT_EQ(o.Project, "field");
  EXPECT_EQ(o.URL, "https://molvex.example");
  EXPECT_EQ(w.requests, std::vector<std::string>{"GET /me saved"});
}

TEST(SetupDirectory, IDAndWorkDirectory) {
  // Two IDs in a row differ, and each is 16 lower-case hexadecimal digits.
  const std::string id = newSetupID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(newSetupID(), id);
  TempDir dir;
  // With XDG_CACHE_HOME set, both defaults sit under its molvex/provisioning folder, and the work
  // directory is made private.
  ScopedEnv cache("XDG_CACHE_HOME", dir.Path().string());
  provisionFlowOptions o;
  prepareWorkDirectory(o);
  EXPECT_EQ(o.WorkDir, dir.File("molvex/provisioning/setups"));
  EXPECT_EQ(o.Cache, dir.File("molvex/provisioning/bases"));
  privatefile::CheckDir(o.WorkDir);
  // A setup's directory is the work directory joined with the ID.
  EXPECT_EQ(setupDirectory(o.WorkDir, id), o.WorkDir + "/" + id);
}

}  // namespace
}  // namespace molv::guided
