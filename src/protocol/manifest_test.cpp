/*
 * Tests Manifest::Validate step by step. Each row of a table applies one edit to a valid version 9
 * manifest and names the error the first failing step must give, or "" for a pass. Rows often add
 * a second fault that a later step would catch. Every failing row is also run again with a bad
 * platform key, so the table fixes the order of the steps as well as their checks. Platform checks
 * have their own table, built on a manifest with two services and two boards. The file also covers
 * HostAccess, HostPath and PiBoot validation and the JSON form of these types.
 */
#include "protocol/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace molv::protocol {
namespace {

// A digest reference made of a registry path, "@sha256:" and 64 hex digits; the image-length rows
// count the suffix as 72 bytes.
const std::string kImage = "registry.example/app@sha256:" + std::string(64, 'a');
// A 1x1 RGBA PNG.
constexpr const char* kSplash =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Builds a service that passes every per-service step from version 5 up: explicit automatic
// startup, a digest image and running health.
Service service(std::string name) {
  Service s;
  s.Startup = "automatic";
  s.Name = std::move(name);
  s.Image = kImage;
  s.Health = "running";
  return s;
}

// The starting point for every row: version 9, the highest the table accepts since 10 fails;
// arm64; and one service named app.
Manifest base() {
  Manifest m;
  m.SchemaVersion = 9;
  m.Architecture = "arm64";
  m.Services = {service("app")};
  return m;
}

// Lowers the version, dropping what the lower version forbids of the base manifest.
void atVersion(Manifest& m, std::int64_t v) {
  // Startup is cleared below version 5 because a set startup alone fails there, as the "startup at
  // v4" row shows. Anything else a row adds is left for that row to handle.
  m.SchemaVersion = v;
  if (v < 5) {
    for (auto& s : m.Services) s.Startup.clear();
  }
}

// Sets all three things an owner needs: display host access, container health and the flag itself.
// The "graphics owner at v7" row shows this still fails below version 8.
void makeGraphicsOwner(Service& s) {
  s.Host.emplace();
  s.Host->Display = true;
  s.Health = "container";
  s.OwnsGraphics = true;
}

// A fault that only the last step, the platform check, finds.
void laterFault(Manifest& m) { m.Platforms = std::map<std::string, Platform>{{"Bad", {}}}; }

// Returns the first Validate message, or "" on a pass.
std::string failure(const Manifest& m) {
  try {
    m.Validate();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

struct Case {
  const char* name;
  std::function<void(Manifest&)> change;
  const char* want;  // "" when the manifest passes
};

// Rows are grouped by the validation step whose failure they show, in the order the steps run.
// Rows expecting "" mark the edge values that still pass.
const Case kCases[] = {
    // Step 1.
    {"version 0",
     [](Manifest& m) { m.SchemaVersion = 0; },
     "unsupported manifest version, architecture or service count"},
    {"version 10",
     [](Manifest& m) { m.SchemaVersion = 10; },
     "unsupported manifest version, architecture or service count"},
    {"amd64",
     [](Manifest& m) { m.Architecture = "amd64"; },
     "unsupported manifest version, architecture or service count"},
    {"no services",
     [](Manifest& m) { m.Services.clear(); },
     "unsupported manifest version, architecture or service count"},
    {"17 services",
     [](Manifest& m) {
       // 17 services fail with step 1's message, and the next row's 16 pass, which fixes the
       // limit.
       m.Services.clear();
       for (int i = 0; i < 17; ++i) m.Services.push_back(service("s" + std::to_string(i)));
     },
     "unsupported manifest version, architecture or service count"},
    {"16 services",
     [](Manifest& m) {
       m.Services.clear();
       for (int i = 0; i < 16; ++i) m.Services.push_back(service("s" + std::to_string(i)));
     },
     ""},
    // Steps 2 to 4.
    {"v1 with empty volumes",
     [](Manifest& m) {
       // With no services left, step 1 reports before the empty Volumes that alone would fail at
       // version 1.
       atVersion(m, 1);
       m.Volumes = std::vector<Volume>{};
       m.Services.clear();
     },
     "unsupported manifest version, architecture or service count"},
    {"v1 with empty volumes and a service",
     [](Manifest& m) {
       // Volumes that are present but empty still count as declared, so version 1 rejects them;
       // absent Volumes pass at version 1 in the next row.
       atVersion(m, 1);
       m.Volumes = std::vector<Volume>{};
     },
     "persistent volumes require manifest version 2"},
    {"v1 without volumes", [](Manifest& m) { atVersion(m, 1); }, ""},
    {"33 volumes", [](Manifest& m) { m.Volumes = std::vector<Volume>(33); }, "too many volumes"},
    {"32 volumes",
     [](Manifest& m) {
       // 32 named volumes pass. The 33 default volumes in the row above fail on the count before
       // their empty names are checked.
       m.Volumes.emplace();
       for (int i = 0; i < 32; ++i) m.Volumes->push_back({"v" + std::to_string(i)});
     },
     ""},
    {"bad volume name",
     [](Manifest& m) { m.Volumes = std::vector<Volume>{{"Data"}}; },
     "invalid or duplicate volume name"},
    {"duplicate volume",
     [](Manifest& m) {
       // Duplicate names share the message used for malformed ones such as Data.
       m.Volumes = std::vector<Volume>{{"data"}, {"data"}};
     },
     "invalid or duplicate volume name"},
    // Step 5.1.
    {"graphics owner at v7",
     [](Manifest& m) {
       // Graphics ownership needs version 8. The following rows drop, in turn, the host access,
       // the container health and the single owner.
       atVersion(m, 7);
       makeGraphicsOwner(m.Services[0]);
     },
     "graphics ownership requires manifest version 8, display access and container health on "
     "exactly one service"},
    {"graphics owner without host",
     [](Manifest& m) {
       // Container health with no Host at all fails, so the display access has to come from Host.
       m.Services[0].OwnsGraphics = true;
       m.Services[0].Health = "container";
     },
     "graphics ownership requires manifest version 8, display access and container health on "
     "exactly one service"},
    {"graphics owner with running health",
     [](Manifest& m) {
       makeGraphicsOwner(m.Services[0]);
       m.Services[0].Health = "running";
     },
     "graphics ownership requires manifest version 8, display access and container health on "
     "exactly one service"},
    {"two graphics owners",
     [](Manifest& m) {
       // Either service would be a valid owner on its own; two owners together fail.
       m.Services.push_back(service("second"));
       makeGraphicsOwner(m.Services[0]);
       makeGraphicsOwner(m.Services[1]);
     },
     "graphics ownership requires manifest version 8, display access and container health on "
     "exactly one service"},
    {"one graphics owner at v8",
     [](Manifest& m) {
       atVersion(m, 8);
       makeGraphicsOwner(m.Services[0]);
     },
     ""},
    // Step 5.2.
    {"tiler heap variable at v9",
     [](Manifest& m) {
       // The tiler-heap variable is refused at version 9. The bridge network, a host-access fault,
       // is not the one reported, so this check runs before host access is validated.
       m.Services[0].Host.emplace();
       m.Services[0].Host->Environment["MOLVEX_PANFROST_TILER_HEAP_MIB"] = "64";
       m.Services[0].Host->Network = "bridge";
     },
     "graphics memory environment is reserved"},
    {"tiler heap variable at v8",
     [](Manifest& m) {
       // At version 8 the same variable passes, so the reservation is tied to version 9.
       atVersion(m, 8);
       m.Services[0].Host.emplace();
       m.Services[0].Host->Environment["MOLVEX_PANFROST_TILER_HEAP_MIB"] = "64";
     },
     ""},
    {"host at v3",
     [](Manifest& m) {
       // Host access needs version 4, and again the bridge fault is not reported because the
       // version check comes first.
       atVersion(m, 3);
       m.Services[0].Host.emplace();
       m.Services[0].Host->Network = "bridge";
     },
     "project host access requires manifest version 4"},
    {"empty host at v4",
     [](Manifest& m) {
       // An emplaced but empty Host still counts as host access, and it passes at exactly version
       // 4.
       atVersion(m, 4);
       m.Services[0].Host.emplace();
     },
     ""},
    {"host access fault",
     [](Manifest& m) {
       // The host fault is reported and the bad image is not, so host access is checked before the
       // image.
       m.Services[0].Host.emplace();
       m.Services[0].Host->Network = "bridge";
       m.Services[0].Image = "nope";
     },
     "invalid project host access"},
    {"health command with running health",
     [](Manifest& m) {
       // A health command is accepted only with container health, and base() uses running.
       m.Services[0].Host.emplace();
       m.Services[0].Host->HealthCommand = std::vector<std::string>{"/bin/true"};
     },
     "manifest health command requires container health confirmation"},
    {"data mount on display device",
     [](Manifest& m) {
       // With display on, a data mount at /dev conflicts in the same way a bind does inside
       // HostAccess.
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Host.emplace();
       m.Services[0].Host->Display = true;
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/dev", false}};
     },
     "host and data mounts conflict"},
    {"data mount below a bind target",
     [](Manifest& m) {
       // /opt/x/y lies under the bind target /opt/x, so the data mount conflicts with the bind.
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Host.emplace();
       m.Services[0].Host->Mounts = {{"/srv/x", "/opt/x", false}};
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/opt/x/y", false}};
     },
     "host and data mounts conflict"},
    {"data mount beside display devices",
     [](Manifest& m) {
       // /devices only shares a text prefix with /dev, so it passes.
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Host.emplace();
       m.Services[0].Host->Display = true;
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/devices", false}};
     },
     ""},
    // Steps 5.3 and 5.4.
    {"startup at v4",
     [](Manifest& m) { m.SchemaVersion = 4; },
     "audio and service control require manifest version 5"},
    {"empty controls at v4",
     [](Manifest& m) {
       // The row above sets version 4 without atVersion, keeping startup, and fails with the
       // version 5 message; a present but empty Controls list fails the same way.
       atVersion(m, 4);
       m.Services[0].Controls = std::vector<std::string>{};
     },
     "audio and service control require manifest version 5"},
    {"audio at v4",
     [](Manifest& m) {
       // Audio shares the version 5 requirement with startup and controls.
       atVersion(m, 4);
       m.Services[0].Host.emplace();
       m.Services[0].Host->Audio = true;
     },
     "audio and service control require manifest version 5"},
    {"display at v5",
     [](Manifest& m) {
       // Display and shared memory need version 6; even 1 MiB of shared memory counts.
       atVersion(m, 5);
       m.Services[0].Host.emplace();
       m.Services[0].Host->Display = true;
     },
     "display and shared memory require manifest version 6"},
    {"shared memory at v5",
     [](Manifest& m) {
       atVersion(m, 5);
       m.Services[0].Host.emplace();
       m.Services[0].Host->SharedMemoryMiB = 1;
     },
     "display and shared memory require manifest version 6"},
    // Steps 5.5 to 5.9.
    {"no startup at v5",
     [](Manifest& m) {
       // From version 5 an empty startup fails, and below it a set startup fails, so startup is
       // required exactly where it is allowed.
       atVersion(m, 5);
       m.Services[0].Startup.clear();
     },
     "explicit automatic, manual or disabled startup required"},
    {"odd startup",
     [](Manifest& m) { m.Services[0].Startup = "sometimes"; },
     "explicit automatic, manual or disabled startup required"},
    {"17 controls",
     [](Manifest& m) { m.Services[0].Controls = std::vector<std::string>(17, "x"); },
     "too many controlled services"},
    {"bad service name",
     [](Manifest& m) {
       // An upper-case name is reported ahead of the bad image set alongside it, placing name
       // checks before image checks. A 33-byte name fails as well.
       m.Services[0].Name = "App";
       m.Services[0].Image = "nope";
     },
     "invalid or duplicate service name"},
    {"33-byte service name",
     [](Manifest& m) { m.Services[0].Name = "a" + std::string(32, 'b'); },
     "invalid or duplicate service name"},
    {"duplicate service name",
     [](Manifest& m) { m.Services.push_back(service("app")); },
     "invalid or duplicate service name"},
    {"image by tag",
     [](Manifest& m) {
       // A tag in place of a digest fails before the empty health is looked at.
       m.Services[0].Image = "registry.example/app:latest";
       m.Services[0].Health = "";
     },
     "service image requires an immutable SHA-256 digest"},
    {"513-byte image",
     [](Manifest& m) {
       // 441 bytes of registry path plus the 72-byte digest suffix make 513 bytes, which is
       // refused; the next row's 512 passes.
       m.Services[0].Image = std::string(513 - 72, 'r') + "@sha256:" + std::string(64, 'a');
     },
     "service image requires an immutable SHA-256 digest"},
    {"512-byte image",
     [](Manifest& m) {
       m.Services[0].Image = std::string(512 - 72, 'r') + "@sha256:" + std::string(64, 'a');
     },
     ""},
    {"no health",
     [](Manifest& m) { m.Services[0].Health = ""; },
     "explicit health policy required"},
    // Steps 5.10 to 5.12.
    {"v1 with empty mounts",
     [](Manifest& m) {
       // An empty Mounts list at version 1 fails just as a non-empty one would.
       atVersion(m, 1);
       m.Services[0].Mounts = std::vector<Mount>{};
     },
     "mounts require manifest version 2"},
    {"17 mounts",
     [](Manifest& m) {
       // Seventeen mounts of an undeclared volume with relative targets fail on the count first.
       m.Services[0].Mounts = std::vector<Mount>(17, Mount{"nowhere", "x"});
     },
     "too many mounts"},
    {"undeclared volume",
     [](Manifest& m) {
       // base() declares no volumes, so data is unknown.
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/data", false}};
     },
     "mount references an undeclared volume"},
    {"root mount target",
     [](Manifest& m) {
       // Mount targets follow the HostPath shape rules: root, "..", relative and 513-byte targets
       // are all refused.
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/", false}};
     },
     "invalid or duplicate mount target"},
    {"unclean mount target",
     [](Manifest& m) {
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/a/../b", false}};
     },
     "invalid or duplicate mount target"},
    {"relative mount target",
     [](Manifest& m) {
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Mounts = std::vector<Mount>{{"data", "data", false}};
     },
     "invalid or duplicate mount target"},
    {"513-byte mount target",
     [](Manifest& m) {
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/" + std::string(512, 'd'), false}};
     },
     "invalid or duplicate mount target"},
    {"duplicate mount target",
     [](Manifest& m) {
       // Two volumes at one target fail, while one volume at two targets passes in the next row,
       // so only targets must be unique.
       m.Volumes = std::vector<Volume>{{"data"}, {"logs"}};
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/data", false}, {"logs", "/data", true}};
     },
     "invalid or duplicate mount target"},
    {"two mounts of one volume",
     [](Manifest& m) {
       m.Volumes = std::vector<Volume>{{"data"}};
       // The second target is 512 bytes, the longest that passes.
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/data", false},
                                                 {"data", "/" + std::string(511, 'd'), true}};
     },
     ""},
    // Step 6 runs after every service has passed step 5.
    {"self control",
     [](Manifest& m) {
       // The service added next has a bad name. That step 5 fault is reported instead of app's
       // self control, because step 6 waits until every service has passed step 5.
       m.Services[0].Controls = std::vector<std::string>{"app"};
       m.Services.push_back(service("Bad"));
     },
     "invalid or duplicate service name"},
    {"self control only",
     [](Manifest& m) { m.Services[0].Controls = std::vector<std::string>{"app"}; },
     "invalid, self or duplicate controlled service"},
    {"unknown control",
     [](Manifest& m) { m.Services[0].Controls = std::vector<std::string>{"other"}; },
     "invalid, self or duplicate controlled service"},
    {"duplicate control",
     [](Manifest& m) {
       // The repeated entry names a real service, so only the repetition is at fault.
       m.Services.push_back(service("other"));
       m.Services[0].Controls = std::vector<std::string>{"other", "other"};
     },
     "invalid, self or duplicate controlled service"},
    {"later service controlled",
     [](Manifest& m) {
       // app controls a service declared after it, which passes because controls are checked only
       // once every service has passed step 5.
       m.Services.push_back(service("other"));
       m.Services[0].Controls = std::vector<std::string>{"other"};
     },
     ""},
    // Steps 7 and 8.
    {"splash without owner",
     [](Manifest& m) {
       // Both the splash and graphicsMemory lack an owner; the splash error is reported, so step 7
       // runs before step 8.
       m.BootSplash = BootSplash{kSplash};
       m.GraphicsMemory = GraphicsMemoryProfile("high");
     },
     "boot splash requires a graphics owner"},
    {"broken splash",
     [](Manifest& m) {
       // An owner is present, but the splash data fails the PNG check, which is reported before
       // the unknown medium profile.
       makeGraphicsOwner(m.Services[0]);
       m.BootSplash = BootSplash{"aGVsbG8="};
       m.GraphicsMemory = GraphicsMemoryProfile("medium");
     },
     "invalid boot splash PNG dimensions or header"},
    {"splash with owner",
     [](Manifest& m) {
       // The same 1x1 splash that failed without an owner passes once there is one.
       makeGraphicsOwner(m.Services[0]);
       m.BootSplash = BootSplash{kSplash};
     },
     ""},
    {"graphics memory at v8",
     [](Manifest& m) {
       // At version 8 graphicsMemory fails even with an owner and a valid profile.
       atVersion(m, 8);
       makeGraphicsOwner(m.Services[0]);
       m.GraphicsMemory = GraphicsMemoryProfile("high");
     },
     "graphicsMemory requires manifest v9, a valid profile and a graphics owner"},
    {"graphics memory without owner",
     [](Manifest& m) { m.GraphicsMemory = GraphicsMemoryProfile("default"); },
     "graphicsMemory requires manifest v9, a valid profile and a graphics owner"},
    {"unknown graphics memory profile",
     [](Manifest& m) {
       // Only default and high are accepted; medium fails with the same combined message.
       makeGraphicsOwner(m.Services[0]);
       m.GraphicsMemory = GraphicsMemoryProfile("medium");
     },
     "graphicsMemory requires manifest v9, a valid profile and a graphics owner"},
    {"graphics memory with owner",
     [](Manifest& m) {
       makeGraphicsOwner(m.Services[0]);
       m.GraphicsMemory = GraphicsMemoryProfile("high");
     },
     ""},
};

// Failing rows are validated a second time after laterFault also breaks the platforms. The message
// must not change, which proves each row's fault is found before the platform step.
TEST(ManifestTest, ValidateGivesTheFirstFailure) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Manifest m = base();
    c.change(m);
    EXPECT_EQ(failure(m), c.want);
    if (*c.want != '\0') {
      // Every earlier failure wins over the platform check, the last step.
      laterFault(m);
      EXPECT_EQ(failure(m), c.want);
    }
  }
}

// Encodes the manifest before and after Validate and compares the texts, so a change Validate made
// to any encoded member would show up.
TEST(ManifestTest, ValidateDoesNotChangeTheManifest) {
  Manifest m = base();
  makeGraphicsOwner(m.Services[0]);
  m.BootSplash = BootSplash{kSplash};
  const std::string before = json::Encode(m);
  m.Validate();
  EXPECT_EQ(json::Encode(m), before);
}

struct PlatformCase {
  const char* name;
  std::function<void(Manifest&)> change;
  const char* want;
};

// A hardware set that passes: a lower-case id, a short label, and a boot block with only UART on.
HardwareSet uartSet(std::string id) {
  HardwareSet s;
  s.ID = std::move(id);
  s.Label = "Serial console";
  s.Boot.UART = true;
  return s;
}

// The platform fixture declares app and web. raspberry-pi-5 runs both with one set, and nanopi-m5
// runs web only.
Manifest withPlatforms() {
  Manifest m = base();
  m.Services.push_back(service("web"));
  m.Platforms = std::map<std::string, Platform>{
      {"raspberry-pi-5", Platform{{"app", "web"}, {uartSet("serial")}}},
      {"nanopi-m5", Platform{{"web"}, {}}},
  };
  return m;
}

// Each row edits withPlatforms(). The map sorts board names, so boards are checked in byte order
// no matter when a row adds them.
const PlatformCase kPlatformCases[] = {
    {"valid", [](Manifest&) {}, ""},
    {"empty map at v6",
     [](Manifest& m) {
       // An empty platform map still counts as a declaration at version 6.
       atVersion(m, 6);
       m.Platforms->clear();
     },
     "platform declarations require manifest version 7 (at most 32)"},
    {"empty map at v7",
     [](Manifest& m) {
       atVersion(m, 7);
       m.Platforms->clear();
     },
     ""},
    {"33 boards",
     [](Manifest& m) {
       // 31 new boards plus the two in the fixture make 33, which is refused.
       for (int i = 0; i < 31; ++i) (*m.Platforms)["b" + std::to_string(i)] = Platform{{"app"}, {}};
     },
     "platform declarations require manifest version 7 (at most 32)"},
    {"32 boards",
     [](Manifest& m) {
       // 30 new boards make 32, which passes.
       for (int i = 0; i < 30; ++i) (*m.Platforms)["b" + std::to_string(i)] = Platform{{"app"}, {}};
     },
     ""},
    {"capital board",
     [](Manifest& m) {
       (*m.Platforms)["Pi"] = Platform{{"app"}, {}};
     },
     "invalid platform declaration"},
    {"board without services",
     [](Manifest& m) { (*m.Platforms)["nanopi-m5"].Services.clear(); },
     "invalid platform declaration"},
    {"17 board services",
     [](Manifest& m) {
       (*m.Platforms)["nanopi-m5"].Services = std::vector<std::string>(17, "web");
     },
     "invalid platform declaration"},
    {"17 hardware sets",
     [](Manifest& m) {
       (*m.Platforms)["raspberry-pi-5"].HardwareSets = std::vector<HardwareSet>(17, uartSet("Bad"));
     },
     "invalid platform declaration"},
    {"undeclared board service",
     [](Manifest& m) {
       (*m.Platforms)["nanopi-m5"].Services = {"web", "db"};
     },
     "invalid platform service"},
    {"repeated board service",
     [](Manifest& m) {
       (*m.Platforms)["nanopi-m5"].Services = {"web", "web"};
     },
     "invalid platform service"},
    {"hardware set on nanopi",
     [](Manifest& m) { (*m.Platforms)["nanopi-m5"].HardwareSets = {uartSet("serial")}; },
     "invalid platform hardware set"},
    {"bad set id",
     [](Manifest& m) { (*m.Platforms)["raspberry-pi-5"].HardwareSets[0].ID = "Serial"; },
     "invalid platform hardware set"},
    {"duplicate set id",
     [](Manifest& m) {
       (*m.Platforms)["raspberry-pi-5"].HardwareSets.push_back(uartSet("serial"));
     },
     "invalid platform hardware set"},
    {"empty label",
     [](Manifest& m) { (*m.Platforms)["raspberry-pi-5"].HardwareSets[0].Label = ""; },
     "invalid platform hardware set"},
    {"101-byte label",
     [](Manifest& m) {
       (*m.Platforms)["raspberry-pi-5"].HardwareSets[0].Label = std::string(101, 'l');
     },
     "invalid platform hardware set"},
    {"100-byte label",
     [](Manifest& m) {
       (*m.Platforms)["raspberry-pi-5"].HardwareSets[0].Label = std::string(100, 'l');
     },
     ""},
    {"empty boot",
     [](Manifest& m) { (*m.Platforms)["raspberry-pi-5"].HardwareSets[0].Boot = PiBoot{}; },
     "invalid Pi boot parameters"},
    {"bad dtparam",
     [](Manifest& m) {
       (*m.Platforms)["raspberry-pi-5"].HardwareSets[0].Boot.Dtparams = {"audio=maybe"};
     },
     "invalid Pi dtparam"},
    {"set fault before later board's fault",
     [](Manifest& m) {
       // "nanopi-m5" sorts before "raspberry-pi-5" whatever the insertion order.
       (*m.Platforms)["raspberry-pi-5"].Services = {"db"};
       (*m.Platforms)["nanopi-m5"].HardwareSets = {uartSet("serial")};
     },
     "invalid platform hardware set"},
    {"boards in byte order",
     [](Manifest& m) {
       (*m.Platforms)["zz-board"] = Platform{{}, {}};
       (*m.Platforms)["aa-board"] = Platform{{"db"}, {}};
     },
     "invalid platform service"},
};

// The rows show that board names must be lower case. A board needs at least one service, and 17
// are refused. 17 hardware sets fail before their bad ids are read. Board services must be
// declared and distinct, and a hardware set on nanopi-m5 is refused. Set ids must be valid and
// distinct, labels run from 1 to 100 bytes, and boot faults surface as PiBoot's own messages. The
// last two rows show that a whole board, sets included, is checked before the next board.
TEST(ManifestTest, PlatformCheck) {
  for (const auto& c : kPlatformCases) {
    SCOPED_TRACE(c.name);
    Manifest m = withPlatforms();
    c.change(m);
    EXPECT_EQ(failure(m), c.want);
  }
}

// Gives HostAccess::Validate's message, or "" when the value passes.
std::string hostFailure(const HostAccess& h) {
  try {
    h.Validate();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Environment entries E00 to E(count-1) whose names and values add up to total bytes.
std::map<std::string, std::string> environment(int count, std::size_t total) {
  std::map<std::string, std::string> env;
  // Three bytes go to each name ("E" and two digits), leaving total minus 3 × count for values;
  // with 32 entries and 16384 bytes that is 16288, or 509 per value.
  std::size_t left = total - 3 * static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i) {
    std::string name = "E" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // Floor division by the entries still unfilled keeps sizes within one byte of each other, with
    // any larger values falling to the last entries; the sum is always the requested total.
    std::size_t size = left / static_cast<std::size_t>(count - i);
    env[name] = std::string(size, 'v');
    left -= size;
  }
  return env;
}

struct HostCase {
  const char* name;
  std::function<void(HostAccess&)> change;
  const char* want;
};

// As in the manifest table, a second fault added to a row shows which check runs first, and the
// expected text is that check's message.
const HostCase kHostCases[] = {
    {"empty", [](HostAccess&) {}, ""},
    {"network bridge", [](HostAccess& h) { h.Network = "bridge"; }, "invalid project host access"},
    {"network host", [](HostAccess& h) { h.Network = "host"; }, ""},
    {"65 capabilities",
     [](HostAccess& h) { h.Capabilities = std::vector<std::string>(65, "bad"); },
     "invalid project host access"},
    {"17 binds",
     [](HostAccess& h) {
       // Bind count comes before bind paths: these 17 binds are relative, yet the count error is
       // reported.
       h.Mounts = std::vector<HostBind>(17, HostBind{"x", "y", false});
     },
     "invalid project host access"},
    {"33 environment entries",
     [](HostAccess& h) {
       // The entry count, not the bad capability, is what gets reported.
       h.Environment = environment(33, 200);
       h.Capabilities = {"bad"};
     },
     "invalid project host access"},
    {"4097 MiB shared memory",
     [](HostAccess& h) {
       // Shared memory is checked alongside the counts; 4096 MiB passes in the next row.
       h.SharedMemoryMiB = 4097;
       h.Capabilities = {"bad"};
     },
     "invalid project host access"},
    {"4096 MiB shared memory", [](HostAccess& h) { h.SharedMemoryMiB = 4096; }, ""},
    {"lower-case capability",
     [](HostAccess& h) {
       // Capabilities are checked before the relative bind source set on the next line.
       h.Capabilities = {"NET_ADMIN", "sys_time"};
       h.Mounts = {{"x", "/y", false}};
     },
     "invalid or duplicate host capability"},
    {"repeated capability",
     [](HostAccess& h) {
       h.Capabilities = {"NET_ADMIN", "NET_ADMIN"};
     },
     "invalid or duplicate host capability"},
    {"relative bind source",
     [](HostAccess& h) {
       h.Mounts = {{"srv", "/srv", false}};
       h.Display = true;
     },
     "invalid host bind path"},
    {"bind target with colon",
     [](HostAccess& h) {
       h.Mounts = {{"/srv", "/srv:rw", false}};
     },
     "invalid host bind path"},
    {"bind target /dev beside display",
     [](HostAccess& h) {
       h.Display = true;
       h.Mounts = {{"/srv/dev", "/dev", false}};
       // The bad environment name is not reported, so bind overlap is checked before the
       // environment.
       h.Environment["bad"] = "";
     },
     "overlapping host bind targets"},
    {"bind target /devices beside display",
     [](HostAccess& h) {
       h.Display = true;
       // Overlap follows whole path components, so /devices does not clash with the /dev that
       // display access uses.
       h.Mounts = {{"/srv/dev", "/devices", false}};
     },
     ""},
    {"nested binds",
     [](HostAccess& h) {
       // A target nested inside another counts as overlap.
       h.Mounts = {{"/a", "/a", false}, {"/b", "/a/b", true}};
     },
     "overlapping host bind targets"},
    {"every boolean",
     [](HostAccess& h) { h.DBus = h.Udev = h.USB = h.Audio = h.Display = h.Serial = true; },
     ""},
    {"reserved environment name",
     [](HostAccess& h) {
       // Environment faults are reported before the empty health command is looked at.
       h.Environment["MOLVEX_DEVICE_ID"] = "x";
       h.HealthCommand = std::vector<std::string>{};
     },
     "invalid host environment"},
    {"lower-case environment name",
     [](HostAccess& h) { h.Environment["path"] = "x"; },
     "invalid host environment"},
    {"environment value with line feed",
     [](HostAccess& h) { h.Environment["A"] = "x\ny"; },
     "invalid host environment"},
    {"environment value with NUL",
     [](HostAccess& h) { h.Environment["A"] = std::string("x\0y", 3); },
     "invalid host environment"},
    {"4097-byte environment value",
     [](HostAccess& h) { h.Environment["A"] = std::string(4097, 'v'); },
     "invalid host environment"},
    {"4096-byte environment value",
     [](HostAccess& h) { h.Environment["A"] = std::string(4096, 'v'); },
     ""},
    {"16384 bytes of environment",
     [](HostAccess& h) { h.Environment = environment(32, 16384); },
     ""},
    {"16385 bytes of environment",
     [](HostAccess& h) { h.Environment = environment(32, 16385); },
     "host environment exceeds limit"},
    {"oversized environment with a bad entry",
     [](HostAccess& h) {
       // The lower-case name sorts after every "E" entry, yet it is still reported over the size
       // that is already exceeded.
       h.Environment = environment(31, 16385);
       h.Environment["lower"] = "";
     },
     "invalid host environment"},
    {"empty health command",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>{}; },
     "health command requires bounded argv and an absolute container executable"},
    {"17 health arguments",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>(17, "/bin/true"); },
     "health command requires bounded argv and an absolute container executable"},
    {"16 health arguments",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>(16, "/bin/true"); },
     ""},
    {"relative health executable",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>{"bin/true"}; },
     "health command requires bounded argv and an absolute container executable"},
    {"unclean health executable",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>{"/bin//true"}; },
     "health command requires bounded argv and an absolute container executable"},
    {"health executable with space",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>{"/bin/tr ue"}; },
     "health command requires bounded argv and an absolute container executable"},
    {"health executable with plus",
     [](HostAccess& h) {
       // A plus sign is accepted in the executable path.
       h.HealthCommand = std::vector<std::string>{"/usr/bin/g++", "-v"};
     },
     ""},
    {"1025-byte health argument",
     [](HostAccess& h) {
       h.HealthCommand = std::vector<std::string>{"/bin/check", std::string(1025, 'a')};
     },
     "invalid container health argument"},
    {"health argument with carriage return",
     [](HostAccess& h) {
       h.HealthCommand = std::vector<std::string>{"/bin/check", "a\rb"};
     },
     "invalid container health argument"},
    {"4096 bytes of health command",
     [](HostAccess& h) {
       // 10 + 3 × 1024 + 1014 = 4096 bytes, which passes; the next row's 1015 makes 4097.
       h.HealthCommand = std::vector<std::string>{"/bin/check",
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1014, 'a')};
     },
     ""},
    {"4097 bytes of health command",
     [](HostAccess& h) {
       h.HealthCommand = std::vector<std::string>{"/bin/check",
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1015, 'a')};
     },
     "container health command exceeds limit"},
    {"oversized health command with a bad entry last",
     [](HostAccess& h) {
       // Per-argument checks win over the total, even though 4106 bytes come before the line feed.
       h.HealthCommand = std::vector<std::string>{"/bin/check",
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  "\n"};
     },
     "invalid container health argument"},
};

// A pass is written as "", so one comparison covers every row.
TEST(HostAccessTest, ValidateGivesTheFirstFailure) {
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    HostAccess h;
    c.change(h);
    EXPECT_EQ(hostFailure(h), c.want);
  }
}

// HostPath in short: the path must be absolute and at most 512 bytes. It may not have a trailing
// or doubled slash or a "." or ".." component. It may not contain a comma, colon, CR, LF or NUL.
TEST(HostPathTest, Cases) {
  struct {
    std::string path;
    bool want;
  } const cases[] = {
      {"/a", true},
      {"/a/b.c", true},
      {"/..a", true},
      {"/a/..b/c.", true},
      {"", false},
      {"a", false},
      {"/", false},
      {"//", false},
      {"/a/", false},
      {"/a//b", false},
      {"/a/./b", false},
      {"/.", false},
      {"/x/..", false},
      {"/..", false},
      {"/a/../b", false},
      {"/a,b", false},
      {"/a:b", false},
      {"/a\rb", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
      {"/" + std::string(511, 'p'), true},
      {"/" + std::string(512, 'p'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPath(c.path), c.want) << c.path;
}

// A boot block needs UART, a dtparam or an overlay. Dtparam values are on, off or up to ten
// digits, and an overlay's parameters may not have an empty value. Names may not repeat in either
// list, even when their parameters differ.
TEST(PiBootTest, ValidateGivesTheFirstFailure) {
  struct {
    const char* name;
    PiBoot boot;
    const char* want;
  } const cases[] = {
      {"uart only", {{}, {}, true}, ""},
      {"nothing", {{}, {}, false}, "invalid Pi boot parameters"},
      {"17 dtparams",
       {std::vector<std::string>(17, "bad"), {}, true},
       "invalid Pi boot parameters"},
      {"17 dtoverlays",
       {{}, std::vector<std::string>(17, "x"), false},
       "invalid Pi boot parameters"},
      {"16 of each",
       {[] {
          std::vector<std::string> v;
          // Sixteen distinct entries per list pass; 17 in either list fail on the count.
          for (int i = 0; i < 16; ++i) v.push_back("p" + std::to_string(i) + "=on");
          return v;
        }(),
        [] {
          std::vector<std::string> v;
          for (int i = 0; i < 16; ++i) v.push_back("o" + std::to_string(i));
          return v;
        }(),
        false},
       ""},
      {"dtparam values", {{"a=on", "b=off", "c=1234567890"}, {}, false}, ""},
      {"11-digit dtparam", {{"a=12345678901"}, {}, false}, "invalid Pi dtparam"},
      {"dtparam without value", {{"audio"}, {"bad overlay"}, false}, "invalid Pi dtparam"},
      {"repeated dtparam name", {{"audio=on", "audio=off"}, {}, false}, "invalid Pi dtparam"},
      {"overlay with parameters", {{}, {"vc4-kms-v3d,cma-256,noaudio=on"}, false}, ""},
      {"overlay with empty value", {{}, {"x,y="}, false}, "invalid Pi dtoverlay"},
      {"repeated overlay name",
       {{}, {"disable-bt", "disable-bt,x=1"}, false},
       "invalid Pi dtoverlay"},
      {"overlay over 512 bytes",
       {{},
        {[] {
          // The string grows 1, 3, 5 and so on bytes, ending at 513.
          std::string s = "o";
          while (s.size() <= 512) s += ",p";
          return s;
        }()},
        false},
       "invalid Pi dtoverlay"},
      {"overlay of 511 bytes",
       {{},
        {[] {
          // The string ends at exactly 511 bytes.
          std::string s = "o";
          while (s.size() < 511) s += ",p";
          return s;
        }()},
        false},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      c.boot.Validate();
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---- JSON form ----

TEST(ManifestJsonTest, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  Manifest m = base();
  // Empty Volumes and Controls drop out of the output, while an empty Host is written as {}.
  m.Volumes = std::vector<Volume>{};
  m.Services[0].Controls = std::vector<std::string>{};
  m.Services[0].Mounts = std::vector<Mount>{{"data", "/data", true}};
  m.Services[0].Host.emplace();
  m.Services.push_back(service("ui"));
  makeGraphicsOwner(m.Services[1]);
  m.Services[1].Host->Environment = {{"B", "2"}, {"A", "<&>"}};
  m.Services[1].Host->HealthCommand = std::vector<std::string>{"/bin/ok"};
  // Board keys are written in sorted order, and the empty overlay list is left out.
  m.Platforms = std::map<std::string, Platform>{
      {"raspberry-pi-5", Platform{{"ui"}, {HardwareSet{"s", "S", PiBoot{{"a=on"}, {}, true}}}}},
      {"nanopi-m5", Platform{{"app"}, {}}}};
  m.BootSplash = BootSplash{"AAAA"};
  m.GraphicsMemory = GraphicsMemoryProfile("high");
  const std::string img = kImage;
  EXPECT_EQ(json::Encode(m),
            "{\"schemaVersion\":9,\"architecture\":\"arm64\",\"services\":["
            "{\"startup\":\"automatic\",\"name\":\"app\",\"image\":\"" +
                img +
                "\",\"health\":\"running\",\"mounts\":[{\"volume\":\"data\",\"target\":\"/data\","
                "\"readOnly\":true}],\"host\":{}},"
                "{\"startup\":\"automatic\",\"name\":\"ui\",\"image\":\"" +
                img +
                "\",\"health\":\"container\",\"host\":{\"display\":true,\"environment\":{\"A\":"
                "\"\\u003c\\u0026\\u003e\",\"B\":\"2\"},\"healthCommand\":[\"/bin/ok\"]},"
                "\"ownsGraphics\":true}],"
                "\"platforms\":{\"nanopi-m5\":{\"services\":[\"app\"]},\"raspberry-pi-5\":{"
                "\"services\":[\"ui\"],\"hardwareSets\":[{\"id\":\"s\",\"label\":\"S\",\"boot\":{"
                "\"dtparams\":[\"a=on\"],\"uart\":true}}]}},"
                "\"bootSplash\":{\"pngBase64\":\"AAAA\"},\"graphicsMemory\":\"high\"}");
}

TEST(ManifestJsonTest, EveryHostMemberInOrder) {
  HostAccess h;
  h.Network = "host";
  // With every member set, the expected text fixes the full member order of HostAccess.
  h.DBus = h.Udev = h.USB = h.Audio = h.Display = h.Serial = true;
  h.SharedMemoryMiB = 64;
  h.Capabilities = {"NET_ADMIN"};
  h.Mounts = {{"/a", "/b", false}};
  h.Environment = {{"A", "1"}};
  h.HealthCommand = std::vector<std::string>{"/x"};
  EXPECT_EQ(json::Encode(h),
            "{\"network\":\"host\",\"dbus\":true,\"udev\":true,\"usb\":true,\"audio\":true,"
            "\"display\":true,\"sharedMemoryMiB\":64,\"serial\":true,\"capabilities\":["
            "\"NET_ADMIN\"],\"mounts\":[{\"source\":\"/a\",\"target\":\"/b\"}],\"environment\":{"
            "\"A\":\"1\"},\"healthCommand\":[\"/x\"]}");
}

TEST(ManifestJsonTest, PresenceSurvivesDecoding) {
  struct {
    const char* name;
    const char* service;
    bool controls, mounts, host;
  } const cases[] = {
      {"absent", R"({})", false, false, false},
      {"null", R"({"controls":null,"mounts":null,"host":null})", false, false, false},
      {"empty", R"({"controls":[],"mounts":[],"host":{}})", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Presence must decode the same way in lenient and strict modes.
    for (bool strict : {false, true}) {
      Service s;
      json::Decode(c.service, s, json::DecodeOptions{.strict = strict});
      EXPECT_EQ(s.Controls.has_value(), c.controls);
      EXPECT_EQ(s.Mounts.has_value(), c.mounts);
      EXPECT_EQ(s.Host.has_value(), c.host);
    }
  }
  // [] and {} make their members present, while null leaves them absent.
  for (const char* text : {R"({"volumes":[],"platforms":{}})", R"({"volumes":null})"}) {
    Manifest m;
    json::Decode(text, m);
    EXPECT_EQ(m.Volumes.has_value(), (std::string_view(text).find("[]") != std::string_view::npos))
        << text;
    EXPECT_EQ(m.Platforms.has_value(),
              (std::string_view(text).find("{}") != std::string_view::npos))
        << text;
  }
  HostAccess h;
  json::Decode(R"({"healthCommand":[]})", h);
  ASSERT_TRUE(h.HealthCommand.has_value());
  EXPECT_TRUE(h.HealthCommand->empty());
  // null clears a health command already decoded into the same object.
  json::Decode(R"({"healthCommand":null})", h);
  EXPECT_FALSE(h.HealthCommand.has_value());
}

TEST(ManifestJsonTest, GraphicsMemoryDecoding) {
  struct {
    const char* text;
    const char* want;  // the value, or the error text after "error: "
  } const cases[] = {
      {R"({"graphicsMemory":"default"})", "default"},
      {R"({"graphicsMemory":"high"})", "high"},
      {R"({})", ""},
      {R"({"graphicsMemory":null})", ""},
      {R"({"graphicsMemory":""})", "error: graphicsMemory must be default or high"},
      {R"({"graphicsMemory":"HIGH"})", "error: graphicsMemory must be default or high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool strict : {false, true}) {
      Manifest m;
      std::string got;
      try {
        json::Decode(c.text, m, json::DecodeOptions{.strict = strict});
        // An absent or null graphicsMemory reads back as "".
        got = m.GraphicsMemory.Value();
      } catch (const Error& e) {
        got = std::string("error: ") + e.what();
      }
      EXPECT_EQ(got, c.want);
    }
  }
  // A number is the reader's own type error, not the profile's text.
  Manifest m;
  try {
    // A number fails with the reader's type error rather than the profile's wording.
    json::Decode(R"({"graphicsMemory":5})", m);
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()), "graphicsMemory must be default or high");
  }
}

TEST(ManifestJsonTest, StrictDecodingRefusesUnknownMembersAtEveryLevel) {
  const char* cases[] = {
      R"({"extra":1})",
      R"({"services":[{"extra":1}]})",
      R"({"services":[{"host":{"extra":1}}]})",
      R"({"services":[{"mounts":[{"extra":1}]}]})",
      R"({"platforms":{"b":{"hardwareSets":[{"boot":{"extra":1}}]}}})",
      R"({"bootSplash":{"extra":1}})",
  };
  for (const char* text : cases) {
    Manifest m;
    // Strict decoding throws on an unknown member at any depth, while lenient decoding of the same
    // text succeeds.
    EXPECT_THROW(json::DecodeStrict(text, m), Error) << text;
    Manifest lenient;
    EXPECT_NO_THROW(json::Decode(text, lenient)) << text;
  }
}

TEST(ManifestJsonTest, RoundTripKeepsBytes) {
  const std::string text =
      "{\"schemaVersion\":7,\"architecture\":\"arm64\",\"services\":[{\"startup\":\"manual\","
      "\"controls\":[\"b\"],\"name\":\"a\",\"image\":\"" +
      kImage + "\",\"health\":\"running\"},{\"startup\":\"disabled\",\"name\":\"b\",\"image\":\"" +
      kImage + "\",\"health\":\"running\"}],\"platforms\":{\"x\":{\"services\":[\"a\"]}}}";
  Manifest m;
  // Decoding strictly, validating and encoding again must reproduce the exact input bytes.
  json::DecodeStrict(text, m);
  m.Validate();
  EXPECT_EQ(json::Encode(m), text);
}

}  // namespace
}  // namespace molv::protocol
