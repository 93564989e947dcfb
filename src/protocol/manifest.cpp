/*
 * Validates a device manifest against rules that widen with its schema version, 1 to 9. Volumes
 * are checked first, then each service in order, sharing a set of seen names and the single
 * graphics-owner flag. After that come controlled-service references, the boot splash, the
 * graphics memory profile and the per-board platform table. Every check throws Error with a fixed
 * message on the first failure, so the order of checks decides which message a bad manifest gets.
 * Paths follow a slash-path clean rule, and mount and bind targets may not nest inside one
 * another.
 */
#include "protocol/manifest.h"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "core/error.h"
#include "protocol/patterns.h"

namespace molv::protocol {

namespace {

constexpr std::size_t kMaxServices = 16;
constexpr std::size_t kMaxVolumes = 32;
constexpr std::size_t kMaxControls = 16;
constexpr std::size_t kMaxMounts = 16;
constexpr std::size_t kMaxPathBytes = 512;
constexpr std::size_t kMaxImageBytes = 512;
constexpr std::size_t kMaxCapabilities = 64;
constexpr std::size_t kMaxHostBinds = 16;
constexpr std::size_t kMaxEnvironment = 32;
constexpr std::uint32_t kMaxSharedMemoryMiB = 4096;
constexpr std::size_t kMaxEnvironmentValue = 4096;
constexpr std::size_t kMaxEnvironmentTotal = 16384;
constexpr std::size_t kMaxHealthArgs = 16;
constexpr std::size_t kMaxHealthArg = 1024;
constexpr std::size_t kMaxHealthTotal = 4096;
constexpr std::size_t kMaxBoards = 32;
constexpr std::size_t kMaxPlatformServices = 16;
constexpr std::size_t kMaxHardwareSets = 16;
constexpr std::size_t kMaxLabel = 100;
constexpr std::size_t kMaxBootEntries = 16;
constexpr std::size_t kMaxOverlayBytes = 512;

// Only at version 9 does a service's host environment refuse this name as reserved.
constexpr std::string_view kTilerHeapVariable = "MOLVEX_PANFROST_TILER_HEAP_MIB";
// No host environment may set these names at any version.
constexpr std::array<std::string_view, 3> kReservedEnvironment = {
    "MOLVEX_DEVICE_ID", "MOLVEX_SERVICE_CONTROL_SOCKET", "MOLVEX_SERVICE_CONTROL_TOKEN_FILE"};
// Hardware sets are allowed only on these boards.
constexpr std::array<std::string_view, 4> kPiBoards = {
    "raspberry-pi-3-b-plus", "raspberry-pi-zero-2-w", "raspberry-pi-4", "raspberry-pi-5"};

[[noreturn]] void fail(const char* message) { throw Error(message); }

// A linear scan, used on collections kept small by the limits above.
template <typename C, typename V>
bool contains(const C& c, const V& v) {
  for (const auto& e : c) {
    if (e == v) return true;
  }
  return false;
}

bool hasLineOrNul(std::string_view s) {
  // The three-byte view keeps the NUL, which a plain literal would end at.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos;
}

// Either path equals the other or lies below it.
bool nested(std::string_view a, std::string_view b) {
  // After the swap a is the shorter path, so "/data" nests with itself and "/data/x" but not with
  // "/database", because the next byte must be a slash.
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

// The slash-path clean rule: repeated slashes collapse, "." elements go, ".." removes the element
// before it (at the root it stays at the root), and no trailing slash remains.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == path.npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that cannot cancel an element stays in a relative path and is dropped in a rooted
      // one. For example, "../a/.." cleans to ".." and "/../a" cleans to "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // An empty result, as from "a/..", becomes ".".
  return out.empty() ? "." : out;
}

// "/a/b" is clean, while "/a//b", "/a/./b" and "/a/" all change under cleaning and fail.
bool clean(std::string_view path) { return cleanPath(path) == path; }

// The bind targets that the boolean host grants imply, in their fixed order.
std::vector<std::string_view> implicitTargets(const HostAccess& h) {
  std::vector<std::string_view> t;
  if (h.DBus) t.push_back("/run/dbus/system_bus_socket");
  if (h.Udev) t.push_back("/run/udev");
  if (h.USB) t.push_back("/dev/bus/usb");
  if (h.Audio) t.push_back("/dev/snd");
  if (h.Display) {
    t.push_back("/dev/dri");
    t.push_back("/dev/input");
  }
  if (h.Serial) t.push_back("/dev/usb-serial");
  return t;
}

std::vector<std::string_view> hostTargets(const HostAccess& h) {
  std::vector<std::string_view> t = implicitTargets(h);
  // Explicit bind targets follow the implicit ones, so with Audio set, a bind to "/dev/snd/pcm" is
  // refused as overlapping.
  for (const auto& b : h.Mounts) t.push_back(b.Target);
  return t;
}

void validateEnvironment(const std::map<std::string, std::string>& env) {
  std::size_t total = 0;
  for (const auto& [name, value] : env) {
    if (contains(kReservedEnvironment, name) || !matchEnvironmentName(name) ||
        value.size() > kMaxEnvironmentValue || hasLineOrNul(value)) {
      fail("invalid host environment");
    }
    // Five 4000-byte values each pass the per-value limit, but with their names they total more
    // than 16384 and fail.
    total += name.size() + value.size();
  }
  if (total > kMaxEnvironmentTotal) fail("host environment exceeds limit");
}

void validateHealthCommand(const std::vector<std::string>& argv) {
  // The executable must first be an absolute clean path by HostPath, then match the executable
  // pattern.
  if (argv.empty() || argv.size() > kMaxHealthArgs || !HostPath(argv.front()) ||
      !matchHealthExecutable(argv.front())) {
    fail("health command requires bounded argv and an absolute container executable");
  }
  std::size_t total = 0;
  for (const auto& arg : argv) {
    if (arg.size() > kMaxHealthArg || hasLineOrNul(arg)) fail("invalid container health argument");
    total += arg.size();
  }
  // Judged after every entry has passed, so a bad entry is named before the total.
  if (total > kMaxHealthTotal) fail("container health command exceeds limit");
}

void validateService(const Manifest& m, const Service& s, bool& graphicsOwner,
                     std::set<std::string, std::less<>>& names,
                     const std::set<std::string, std::less<>>& volumes) {
  const std::int64_t v = m.SchemaVersion;
  if (s.OwnsGraphics) {
    // A second owner fails here because graphicsOwner is shared across the whole service loop.
    if (v < 8 || graphicsOwner || !s.Host || !s.Host->Display || s.Health != "container") {
      fail(
          "graphics ownership requires manifest version 8, display access and container health on "
          "exactly one service");
    }
    graphicsOwner = true;
  }
  if (s.Host) {
    const HostAccess& h = *s.Host;
    // Checked before HostAccess::Validate, so this message comes ahead of any other environment
    // fault.
    if (v == 9 && h.Environment.contains(std::string(kTilerHeapVariable))) {
      fail("graphics memory environment is reserved");
    }
    if (v < 4) fail("project host access requires manifest version 4");
    h.Validate();
    if (h.HealthCommand && !h.HealthCommand->empty() && s.Health != "container") {
      fail("manifest health command requires container health confirmation");
    }
    if (s.Mounts) {
      // A data mount at, below or above a host target conflicts; with Display set, a mount at
      // "/dev" clashes with "/dev/dri".
      const std::vector<std::string_view> targets = hostTargets(h);
      for (const auto& mount : *s.Mounts) {
        for (std::string_view t : targets) {
          if (nested(mount.Target, t)) fail("host and data mounts conflict");
        }
      }
    }
  }
  // Before version 5, Startup must be empty, and from version 5 it must be one of three words, so
  // no single version accepts both forms.
  if (v < 5 && (!s.Startup.empty() || s.Controls || (s.Host && s.Host->Audio))) {
    fail("audio and service control require manifest version 5");
  }
  if (v < 6 && s.Host && (s.Host->Display || s.Host->SharedMemoryMiB != 0)) {
    fail("display and shared memory require manifest version 6");
  }
  if (v >= 5 && s.Startup != "automatic" && s.Startup != "manual" && s.Startup != "disabled") {
    fail("explicit automatic, manual or disabled startup required");
  }
  if (s.Controls && s.Controls->size() > kMaxControls) fail("too many controlled services");
  if (!matchName(s.Name) || names.contains(s.Name)) fail("invalid or duplicate service name");
  // Names are collected as services are checked, which is why controls are resolved in a second
  // pass once every name is known.
  names.insert(s.Name);
  if (s.Image.size() > kMaxImageBytes || !matchServiceImage(s.Image)) {
    fail("service image requires an immutable SHA-256 digest");
  }
  if (s.Health != "running" && s.Health != "container") fail("explicit health policy required");
  // Version 1 refuses mounts here, just as Validate refuses a volume list at that version.
  if (v == 1 && s.Mounts) fail("mounts require manifest version 2");
  if (!s.Mounts) return;
  if (s.Mounts->size() > kMaxMounts) fail("too many mounts");
  std::vector<std::string_view> targets;
  for (const auto& mount : *s.Mounts) {
    // The volume set is built from the declarations before any service is checked.
    if (!volumes.contains(mount.Volume)) fail("mount references an undeclared volume");
    const std::string& t = mount.Target;
    // Targets must differ within one service only, and "/" is refused even though it is clean.
    if (t.size() > kMaxPathBytes || t == "/" || !matchMountTarget(t) || !clean(t) ||
        contains(targets, t)) {
      fail("invalid or duplicate mount target");
    }
    targets.push_back(t);
  }
}

}  // namespace

void JsonDecode(json::Reader& r, GraphicsMemoryProfile& p) {
  // A null leaves the profile as it was, as for any other text member.
  if (r.ConsumeNull()) return;
  std::string value = r.ReadString();
  // Only "default" and "high" decode, and an empty profile is left out on encoding through
  // JsonIsEmpty.
  if (value != "default" && value != "high") throw Error("graphicsMemory must be default or high");
  p = GraphicsMemoryProfile(std::move(value));
}

void JsonEncode(json::Writer& w, const GraphicsMemoryProfile& p) { w.WriteString(p.Value()); }

bool JsonIsEmpty(const GraphicsMemoryProfile& p) { return p.Empty(); }

bool HostPath(std::string_view path) {
  // The five-byte view keeps the NUL among the refused bytes, along with comma, colon, CR and LF.
  return path.starts_with('/') && path != "/" && path.size() <= kMaxPathBytes && clean(path) &&
         path.find_first_of(std::string_view(",:\0\r\n", 5)) == path.npos;
}

void HostAccess::Validate() const {
  if ((!Network.empty() && Network != "host" && Network != "none") ||
      Capabilities.size() > kMaxCapabilities || Mounts.size() > kMaxHostBinds) {
    fail("invalid project host access");
  }
  if (Environment.size() > kMaxEnvironment || SharedMemoryMiB > kMaxSharedMemoryMiB) {
    fail("invalid project host access");
  }
  for (std::size_t i = 0; i < Capabilities.size(); ++i) {
    // Each entry is compared only with the earlier ones, so the first repeat is the one reported.
    if (!matchCapability(Capabilities[i]) ||
        contains(std::span(Capabilities.data(), i), Capabilities[i])) {
      fail("invalid or duplicate host capability");
    }
  }
  for (const auto& b : Mounts) {
    if (!HostPath(b.Source) || !HostPath(b.Target)) fail("invalid host bind path");
  }
  const std::vector<std::string_view> targets = hostTargets(*this);
  // Each later target is compared with every earlier one, so n targets take n(n-1)/2 checks.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (nested(targets[i], targets[j])) fail("overlapping host bind targets");
    }
  }
  validateEnvironment(Environment);
  if (HealthCommand) validateHealthCommand(*HealthCommand);
}

void PiBoot::Validate() const {
  if (Dtparams.size() > kMaxBootEntries || Dtoverlays.size() > kMaxBootEntries ||
      (Dtparams.empty() && Dtoverlays.empty() && !UART)) {
    fail("invalid Pi boot parameters");
  }
  std::vector<std::string_view> seen;
  for (std::string_view p : Dtparams) {
    // A dtparam is identified by its text before "=", so "audio=on" and "audio=off" count as
    // duplicates.
    std::string_view name = p.substr(0, p.find('='));
    if (!matchDtparam(p) || contains(seen, name)) fail("invalid Pi dtparam");
    seen.push_back(name);
  }
  seen.clear();
  for (std::string_view o : Dtoverlays) {
    // An overlay is identified by its text before the first comma, so one overlay listed twice
    // with different parameters is refused.
    std::string_view name = o.substr(0, o.find(','));
    if (o.size() > kMaxOverlayBytes || !matchDtoverlay(o) || contains(seen, name)) {
      fail("invalid Pi dtoverlay");
    }
    seen.push_back(name);
  }
}

void Manifest::validatePlatforms(const std::set<std::string, std::less<>>& serviceNames) const {
  if (!Platforms) return;
  // A table with 33 boards fails here, before any board is examined.
  if (SchemaVersion < 7 || Platforms->size() > kMaxBoards) {
    fail("platform declarations require manifest version 7 (at most 32)");
  }
  // The map walks boards in ascending byte order of their names, so the first failure reported
  // never depends on anything but the manifest.
  for (const auto& [board, platform] : *Platforms) {
    if (!matchBoard(board) || platform.Services.empty() ||
        platform.Services.size() > kMaxPlatformServices ||
        platform.HardwareSets.size() > kMaxHardwareSets) {
      fail("invalid platform declaration");
    }
    std::vector<std::string_view> kept;
    for (const auto& name : platform.Services) {
      // Each board's services must be declared service names, each listed at most once.
      if (!serviceNames.contains(name) || contains(kept, name)) fail("invalid platform service");
      kept.push_back(name);
    }
    std::vector<std::string_view> ids;
    for (const auto& set : platform.HardwareSets) {
      if (!matchName(set.ID) || contains(ids, set.ID) || set.Label.empty() ||
          set.Label.size() > kMaxLabel || !contains(kPiBoards, board)) {
        fail("invalid platform hardware set");
      }
      ids.push_back(set.ID);
      set.Boot.Validate();
    }
  }
}

void Manifest::Validate() const {
  if (SchemaVersion < 1 || SchemaVersion > 9 || Architecture != "arm64" || Services.empty() ||
      Services.size() > kMaxServices) {
    fail("unsupported manifest version, architecture or service count");
  }
  if (SchemaVersion == 1 && Volumes) fail("persistent volumes require manifest version 2");
  std::set<std::string, std::less<>> volumes;
  if (Volumes) {
    if (Volumes->size() > kMaxVolumes) fail("too many volumes");
    for (const auto& vol : *Volumes) {
      if (!matchName(vol.Name) || volumes.contains(vol.Name)) {
        fail("invalid or duplicate volume name");
      }
      volumes.insert(vol.Name);
    }
  }
  bool graphicsOwner = false;
  std::set<std::string, std::less<>> names;
  for (const auto& s : Services) validateService(*this, s, graphicsOwner, names, volumes);
  for (const auto& s : Services) {
    if (!s.Controls) continue;
    std::vector<std::string_view> seen;
    for (const auto& c : *s.Controls) {
      // A service may not control itself, and since names is complete by now, forward references
      // resolve.
      if (!names.contains(c) || c == s.Name || contains(seen, c)) {
        fail("invalid, self or duplicate controlled service");
      }
      seen.push_back(c);
    }
  }
  if (BootSplash) {
    if (!graphicsOwner) fail("boot splash requires a graphics owner");
    // Image runs only for its checks; the picture is discarded, so a bad PNG fails the whole
    // manifest.
    BootSplash->Image();
  }
  if (!GraphicsMemory.Empty() &&
      (SchemaVersion != 9 ||
       (GraphicsMemory.Value() != "default" && GraphicsMemory.Value() != "high") ||
       !graphicsOwner)) {
    fail("graphicsMemory requires manifest v9, a valid profile and a graphics owner");
  }
  // Platforms are checked last, against the complete set of service names.
  validatePlatforms(names);
}

}  // namespace molv::protocol
