/*
 * Table-driven checks of Manifest::Validate: each case copies the shared base manifest, applies
 * one change and compares the thrown Error's message, or "" for a pass, with the expected text.
 * Cases are grouped by the Validate step they hit, and boundary pairs such as 16 and 17 services
 * pin each limit from both sides. Every failing case runs a second time with a platform fault
 * added, which shows that the platform check comes last. A second table starts from a two-board
 * manifest to test the platform check alone, and one test confirms that Validate leaves the
 * manifest's JSON form unchanged.
 */
#include "protocol/manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "protocol/testing/manifest.h"

namespace molv::protocol {
namespace {

using namespace manifesttest;

// Lowers the version, dropping what the lower version forbids of the base manifest.
void atVersion(Manifest& m, std::int64_t v) {
  m.SchemaVersion = v;
  // Base services carry a Startup, which versions below 5 reject. Clearing it is the only
  // adjustment, so the base relies on no other feature above version 1.
  if (v < 5) {
    for (auto& s : m.Services) s.Startup.clear();
  }
}

// A fault that only the last step, the platform check, finds.
void laterFault(Manifest& m) { m.Platforms = std::map<std::string, Platform>{{"Bad", {}}}; }

// Returns the message of the Error that Validate throws, or "" when it passes; any other exception
// escapes and fails the test.
std::string failure(const Manifest& m) {
  try {
    m.Validate();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// One row: a change applied to base() and the exact message expected from Validate.
struct ManifestCase {
  const char* name;
  std::function<void(Manifest&)> change;
  const char* want;  // "" when the manifest passes
};

// Many rows add a second fault on purpose, so the message shows which check runs first.
const ManifestCase kManifestCases[] = {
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
       // 17 services break the count limit; the next row's 16 distinct names pass.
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
       // Both the version-1 volume rule and the empty service list fail here; step 1's message
       // wins.
       atVersion(m, 1);
       // Assigning an empty vector makes Volumes present, and presence alone needs version 2.
       m.Volumes = std::vector<Volume>{};
       m.Services.clear();
     },
     "unsupported manifest version, architecture or service count"},
    {"v1 with empty volumes and a service",
     [](Manifest& m) {
       atVersion(m, 1);
       m.Volumes = std::vector<Volume>{};
     },
     "persistent volumes require manifest version 2"},
    {"v1 without volumes", [](Manifest& m) { atVersion(m, 1); }, ""},
    {"33 volumes", [](Manifest& m) { m.Volumes = std::vector<Volume>(33); }, "too many volumes"},
    {"32 volumes",
     [](Manifest& m) {
       // emplace makes Volumes present and empty before the 32 pushes; 32 is the largest count
       // that passes.
       m.Volumes.emplace();
       for (int i = 0; i < 32; ++i) m.Volumes->push_back({"v" + std::to_string(i)});
     },
     ""},
    {"bad volume name",
     [](Manifest& m) { m.Volumes = std::vector<Volume>{{"Data"}}; },
     "invalid or duplicate volume name"},
    {"duplicate volume",
     [](Manifest& m) {
       m.Volumes = std::vector<Volume>{{"data"}, {"data"}};
     },
     "invalid or duplicate volume name"},
    // Step 5.1.
    {"graphics owner at v7",
     [](Manifest& m) {
       // At version 7, an otherwise complete owner fails on the version alone.
       atVersion(m, 7);
       makeGraphicsOwner(m.Services[0]);
     },
     "graphics ownership requires manifest version 8, display access and container health on "
     "exactly one service"},
    {"graphics owner without host",
     [](Manifest& m) {
       // Container health is set, but with no host block there is no display access.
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
       // Each owner is valid alone; only the count of two fails.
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
       // At the base version the variable is reserved; the next row shows the same entry passing
       // at version 8.
       m.Services[0].Host.emplace();
       m.Services[0].Host->Environment["MOLVEX_PANFROST_TILER_HEAP_MIB"] = "64";
       m.Services[0].Host->Network = "bridge";
     },
     "graphics memory environment is reserved"},
    {"tiler heap variable at v8",
     [](Manifest& m) {
       atVersion(m, 8);
       m.Services[0].Host.emplace();
       m.Services[0].Host->Environment["MOLVEX_PANFROST_TILER_HEAP_MIB"] = "64";
     },
     ""},
    {"host at v3",
     [](Manifest& m) {
       // A host block with a network fails at version 3; the next row shows that an empty host
       // block passes at version 4.
       atVersion(m, 3);
       m.Services[0].Host.emplace();
       m.Services[0].Host->Network = "bridge";
     },
     "project host access requires manifest version 4"},
    {"empty host at v4",
     [](Manifest& m) {
       atVersion(m, 4);
       m.Services[0].Host.emplace();
     },
     ""},
    {"host access fault",
     [](Manifest& m) {
       // With a host block present, the image "nope" gives the host-access message, not the digest
       // message of the image check.
       m.Services[0].Host.emplace();
       m.Services[0].Host->Network = "bridge";
       m.Services[0].Image = "nope";
     },
     "invalid project host access"},
    {"health command with running health",
     [](Manifest& m) {
       // The base Health is not container, so the command is refused.
       m.Services[0].Host.emplace();
       m.Services[0].Host->HealthCommand = std::vector<std::string>{"/bin/true"};
     },
     "manifest health command requires container health confirmation"},
    {"data mount on display device",
     [](Manifest& m) {
       // A data mount at /dev clashes with display access; in the next row, one below the bind
       // target /opt/x clashes with that bind.
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Host.emplace();
       m.Services[0].Host->Display = true;
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/dev", false}};
     },
     "host and data mounts conflict"},
    {"data mount below a bind target",
     [](Manifest& m) {
       m.Volumes = std::vector<Volume>{{"data"}};
       m.Services[0].Host.emplace();
       m.Services[0].Host->Mounts = {{"/srv/x", "/opt/x", false}};
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/opt/x/y", false}};
     },
     "host and data mounts conflict"},
    {"data mount beside display devices",
     [](Manifest& m) {
       // /devices shares bytes with /dev but not a path component, so it passes.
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
       // The "startup at v4" row sets the version directly and keeps the base Startup, so Startup
       // itself trips this check; here a present empty Controls list does the same.
       atVersion(m, 4);
       m.Services[0].Controls = std::vector<std::string>{};
     },
     "audio and service control require manifest version 5"},
    {"audio at v4",
     [](Manifest& m) {
       atVersion(m, 4);
       m.Services[0].Host.emplace();
       m.Services[0].Host->Audio = true;
     },
     "audio and service control require manifest version 5"},
    {"display at v5",
     [](Manifest& m) {
       // Display and shared memory are gated one version after audio; 1 MiB is the smallest
       // non-zero amount.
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
       // From version 5 on, Startup must be given.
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
       // The image "nope" is also bad, yet the name message comes out, so the name is checked
       // before the image.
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
       // Health is also cleared, yet the digest message wins, so the image check runs before the
       // health check.
       m.Services[0].Image = "registry.example/app:latest";
       m.Services[0].Health = "";
     },
     "service image requires an immutable SHA-256 digest"},
    {"513-byte image",
     [](Manifest& m) {
       // 441 'r' bytes, the 8 bytes of "@sha256:" and 64 digest characters make 513 bytes, one
       // over the limit; the next row makes 512.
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
       // A present empty Mounts list at version 1 fails on the version alone.
       atVersion(m, 1);
       m.Services[0].Mounts = std::vector<Mount>{};
     },
     "mounts require manifest version 2"},
    {"17 mounts",
     [](Manifest& m) {
       // Each mount names an undeclared volume and has a relative target, yet the count limit is
       // reported first.
       m.Services[0].Mounts = std::vector<Mount>(17, Mount{"nowhere", "x"});
     },
     "too many mounts"},
    {"undeclared volume",
     [](Manifest& m) {
       // The base declares no volumes, so "data" is undeclared.
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/data", false}};
     },
     "mount references an undeclared volume"},
    {"root mount target",
     [](Manifest& m) {
       // This row and the next two refuse "/", a target with "..", and a relative target.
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
       // One slash plus 512 bytes is 513, one over the limit; the 511-byte row below totals
       // exactly 512.
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/" + std::string(512, 'd'), false}};
     },
     "invalid or duplicate mount target"},
    {"duplicate mount target",
     [](Manifest& m) {
       m.Volumes = std::vector<Volume>{{"data"}, {"logs"}};
       // Targets must differ even across different volumes and read-only flags.
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/data", false}, {"logs", "/data", true}};
     },
     "invalid or duplicate mount target"},
    {"two mounts of one volume",
     [](Manifest& m) {
       m.Volumes = std::vector<Volume>{{"data"}};
       // One volume may be mounted twice at distinct targets, here the second at exactly 512
       // bytes.
       m.Services[0].Mounts = std::vector<Mount>{{"data", "/data", false},
                                                 {"data", "/" + std::string(511, 'd'), true}};
     },
     ""},
    // Step 6 runs after every service has passed step 5.
    {"self control",
     [](Manifest& m) {
       // The first service controls itself, a step 6 fault, but the second service's bad name, a
       // step 5 fault, is what comes out, so step 6 waits for every service.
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
       // Naming "other" twice fails even though that service exists.
       m.Services.push_back(service("other"));
       m.Services[0].Controls = std::vector<std::string>{"other", "other"};
     },
     "invalid, self or duplicate controlled service"},
    {"later service controlled",
     [](Manifest& m) {
       // Controls may name a service listed later, since step 6 sees every name.
       m.Services.push_back(service("other"));
       m.Services[0].Controls = std::vector<std::string>{"other"};
     },
     ""},
    // Steps 7 and 8.
    {"splash without owner",
     [](Manifest& m) {
       // Both the splash and the graphics memory lack an owner; the splash message of step 7 wins.
       m.BootSplash = BootSplash{kSplash};
       m.GraphicsMemory = GraphicsMemoryProfile("high");
     },
     "boot splash requires a graphics owner"},
    {"broken splash",
     [](Manifest& m) {
       makeGraphicsOwner(m.Services[0]);
       // Data other than kSplash fails the PNG check, which is reported before the unknown profile
       // "medium".
       m.BootSplash = BootSplash{"aGVsbG8="};
       m.GraphicsMemory = GraphicsMemoryProfile("medium");
     },
     "invalid boot splash PNG dimensions or header"},
    {"splash with owner",
     [](Manifest& m) {
       makeGraphicsOwner(m.Services[0]);
       m.BootSplash = BootSplash{kSplash};
     },
     ""},
    {"graphics memory at v8",
     [](Manifest& m) {
       // Graphics memory needs version 9 even with a valid profile and an owner.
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
       // Owner and version are fine, so only the profile name fails.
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

TEST(ManifestTest, ValidateGivesTheFirstFailure) {
  for (const auto& c : kManifestCases) {
    SCOPED_TRACE(c.name);
    // A fresh base per row keeps one row's change from reaching the next.
    Manifest m = base();
    c.change(m);
    EXPECT_EQ(failure(m), c.want);
    // Passing rows are not rerun, because the added fault would make them fail.
    if (*c.want != '\0') {
      // Every earlier failure wins over the platform check, the last step.
      laterFault(m);
      EXPECT_EQ(failure(m), c.want);
    }
  }
}

TEST(ManifestTest, ValidateDoesNotChangeTheManifest) {
  Manifest m = base();
  makeGraphicsOwner(m.Services[0]);
  m.BootSplash = BootSplash{kSplash};
  // Owner and splash are set so the later steps have work to do; the whole JSON text stands for
  // the manifest.
  const std::string before = json::Encode(m);
  // Must pass, or the exception fails the test before the comparison.
  m.Validate();
  EXPECT_EQ(json::Encode(m), before);
}

struct PlatformCase {
  const char* name;
  std::function<void(Manifest&)> change;
  const char* want;
};

// A set with only UART on, enough for a valid boot setting, since an all-empty PiBoot fails.
HardwareSet uartSet(std::string id) {
  HardwareSet s;
  s.ID = std::move(id);
  s.Label = "Serial console";
  s.Boot.UART = true;
  return s;
}

// Two boards: raspberry-pi-5 runs app and web with one hardware set, and nanopi-m5 runs web alone
// with none. Adding web lets a board list two services.
Manifest withPlatforms() {
  Manifest m = base();
  m.Services.push_back(service("web"));
  m.Platforms = std::map<std::string, Platform>{
      {"raspberry-pi-5", Platform{{"app", "web"}, {uartSet("serial")}}},
      {"nanopi-m5", Platform{{"web"}, {}}},
  };
  return m;
}

// Past the 32-board pair, these faults fail: capitals in board names or set IDs, empty or
// oversized lists and labels, undeclared or repeated board services, and sets on nanopi-m5.
// Seventeen sets named "Bad" show that the count is checked before IDs. The last row fails on
// aa-board's unknown service before zz-board's empty list, because boards go in byte order.
const PlatformCase kPlatformCases[] = {
    {"valid", [](Manifest&) {}, ""},
    {"empty map at v6",
     [](Manifest& m) {
       // Even an empty present map needs version 7.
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
       // 31 boards added to the two base boards make 33, one over the limit; the next row makes
       // exactly 32.
       for (int i = 0; i < 31; ++i) (*m.Platforms)["b" + std::to_string(i)] = Platform{{"app"}, {}};
     },
     "platform declarations require manifest version 7 (at most 32)"},
    {"32 boards",
     [](Manifest& m) {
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

TEST(ManifestTest, PlatformCheck) {
  for (const auto& c : kPlatformCases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the two-board manifest; there is no laterFault rerun, since the
    // platform check is the step under test.
    Manifest m = withPlatforms();
    c.change(m);
    EXPECT_EQ(failure(m), c.want);
  }
}

}  // namespace
}  // namespace molv::protocol
