/*
 * Defines the manifest data model that a signed release carries: structs for services, volumes,
 * host access, boards and boot settings, plus JSON member tables that map each field to its
 * camelCase key. Present and kOmitEmpty decide which keys are written when encoding.
 * Manifest::Validate walks the whole tree and throws the first rule it finds broken, with the
 * per-board platform check as its last step. ForBoard derives the manifest that one board runs.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "protocol/boot_splash.h"

// The application manifest that a signed release carries, and its one check.
namespace molv::protocol {

// A list or map whose presence matters apart from its contents: absent (or null in the JSON) is
// not the same as present and empty. Written only when it has entries.
template <typename C>
class Present : public std::optional<C> {
 public:
  using std::optional<C>::optional;
  using std::optional<C>::operator=;
};

// Decodes through the std::optional base, so the reader's own optional handling decides absent
// versus present.
template <typename C>
void JsonDecode(json::Reader& r, Present<C>& v) {
  r.Decode(static_cast<std::optional<C>&>(v));
}
// Encodes through the optional base; whether the key appears at all is settled by JsonIsEmpty
// together with kOmitEmpty.
template <typename C>
void JsonEncode(json::Writer& w, const Present<C>& v) {
  w.Encode(static_cast<const std::optional<C>&>(v));
}
// Absent and present-but-empty both count as empty, so a present empty list is dropped again on
// encoding. Validate still tells them apart: an empty volumes list at version 1 fails, while an
// absent one passes.
template <typename C>
bool JsonIsEmpty(const Present<C>& v) {
  return !v || v->empty();
}

// "default" or "high"; empty when not given.
class GraphicsMemoryProfile {
 public:
  GraphicsMemoryProfile() = default;
  // Unchecked: Validate of Manifest judges it.
  explicit GraphicsMemoryProfile(std::string value) : value_(std::move(value)) {}
  const std::string& Value() const noexcept { return value_; }
  // An empty profile is accepted without a graphics owner and below version 9.
  bool Empty() const noexcept { return value_.empty(); }
  friend bool operator==(const GraphicsMemoryProfile&, const GraphicsMemoryProfile&) = default;

 private:
  std::string value_;
};
void JsonDecode(json::Reader& r, GraphicsMemoryProfile& p);
void JsonEncode(json::Writer& w, const GraphicsMemoryProfile& p);
bool JsonIsEmpty(const GraphicsMemoryProfile& p);

// Target must be absolute, lexically clean, not "/", at most 512 bytes and unique within the
// service; one volume may be mounted at several targets.
struct Mount {
  std::string Volume;
  std::string Target;
  bool ReadOnly = false;
};

// Rejected when it has a capital, as "Data", or repeats another volume's name.
struct Volume {
  std::string Name;
};

// A data mount at or below Target conflicts with this bind.
struct HostBind {
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
};

// Allowed from version 4; Audio needs version 5, and Display or a non-zero SharedMemoryMiB need
// version 6.
struct HostAccess {
  std::string Network;
  bool DBus = false;
  bool Udev = false;
  bool USB = false;
  bool Audio = false;
  bool Display = false;
  std::uint32_t SharedMemoryMiB = 0;
  bool Serial = false;
  std::vector<std::string> Capabilities;
  std::vector<HostBind> Mounts;
  // The key MOLVEX_PANFROST_TILER_HEAP_MIB is reserved at version 9 and passes at version 8.
  std::map<std::string, std::string> Environment;
  // Refused unless the service's Health asks for container confirmation.
  Present<std::vector<std::string>> HealthCommand;

  void Validate() const;
};

struct Service {
  // One of automatic, manual or disabled; required from version 5 and refused before it.
  std::string Startup;
  // At most 16 names of other declared services, without repeats; even a present empty list needs
  // version 5.
  Present<std::vector<std::string>> Controls;
  // At most 32 bytes, no capitals, unique across services.
  std::string Name;
  // Must be pinned by an "@sha256:" digest rather than a tag, and be at most 512 bytes in all.
  std::string Image;
  std::string Health;
  Present<std::vector<protocol::Mount>> Mounts;
  std::optional<HostAccess> Host;
  // Allowed from version 8 on at most one service, which also needs host Display access and
  // container health; a boot splash or graphics memory profile needs this owner.
  bool OwnsGraphics = false;
};

// An all-empty PiBoot is invalid; UART alone suffices.
struct PiBoot {
  std::vector<std::string> Dtparams;
  std::vector<std::string> Dtoverlays;
  bool UART = false;

  void Validate() const;
};

// ID has no capitals and is unique within its board; Label is 1 to 100 bytes; sets are refused on
// the nanopi-m5 board.
struct HardwareSet {
  std::string ID;
  std::string Label;
  PiBoot Boot;
};

// Services lists 1 to 16 declared services without repeats; HardwareSets holds at most 16.
struct Platform {
  std::vector<std::string> Services;
  std::vector<HardwareSet> HardwareSets;
};

// SchemaVersion runs from 1 to 9 and Services holds 1 to 16 entries. Volumes needs version 2 and
// at most 32 entries; Platforms needs version 7 and at most 32 boards.
struct Manifest {
  std::int64_t SchemaVersion = 0;
  std::string Architecture;
  std::vector<Service> Services;
  Present<std::vector<Volume>> Volumes;
  Present<std::map<std::string, Platform>> Platforms;
  std::optional<protocol::BootSplash> BootSplash;
  GraphicsMemoryProfile GraphicsMemory;

  // Throws the first rule the manifest breaks.
  void Validate() const;
  // The plain manifest that one board runs; the manifest itself is not changed.
  Manifest ForBoard(std::string_view board) const;

  // Last step of Validate. The std::less<> comparator lets the name set be searched by string_view
  // without building a string. Boards are visited in the map's byte order of keys, so the first
  // faulty key decides the message.
  void validatePlatforms(const std::set<std::string, std::less<>>& serviceNames) const;
};

// An absolute, lexically clean host path of at most 512 bytes, other than "/", without comma,
// colon, NUL, carriage return or line feed.
bool HostPath(std::string_view path);

// Member tables stay one line per member.
// clang-format off
inline constexpr auto JsonFields(const Mount*) {
  return json::Fields(json::Member("volume", &Mount::Volume),
                      json::Member("target", &Mount::Target),
                      json::Member("readOnly", &Mount::ReadOnly, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const Volume*) {
  return json::Fields(json::Member("name", &Volume::Name));
}
inline constexpr auto JsonFields(const HostBind*) {
  return json::Fields(json::Member("source", &HostBind::Source),
                      json::Member("target", &HostBind::Target),
                      json::Member("readOnly", &HostBind::ReadOnly, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const HostAccess*) {
  using H = HostAccess;
  return json::Fields(json::Member("network", &H::Network, json::kOmitEmpty),
                      json::Member("dbus", &H::DBus, json::kOmitEmpty),
                      json::Member("udev", &H::Udev, json::kOmitEmpty),
                      json::Member("usb", &H::USB, json::kOmitEmpty),
                      json::Member("audio", &H::Audio, json::kOmitEmpty),
                      json::Member("display", &H::Display, json::kOmitEmpty),
                      json::Member("sharedMemoryMiB", &H::SharedMemoryMiB, json::kOmitEmpty),
                      json::Member("serial", &H::Serial, json::kOmitEmpty),
                      json::Member("capabilities", &H::Capabilities, json::kOmitEmpty),
                      json::Member("mounts", &H::Mounts, json::kOmitEmpty),
                      json::Member("environment", &H::Environment, json::kOmitEmpty),
                      json::Member("healthCommand", &H::HealthCommand, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const Service*) {
  return json::Fields(json::Member("startup", &Service::Startup, json::kOmitEmpty),
                      json::Member("controls", &Service::Controls, json::kOmitEmpty),
                      json::Member("name", &Service::Name),
                      json::Member("image", &Service::Image),
                      json::Member("health", &Service::Health),
                      json::Member("mounts", &Service::Mounts, json::kOmitEmpty),
                      json::Member("host", &Service::Host, json::kOmitEmpty),
                      json::Member("ownsGraphics", &Service::OwnsGraphics, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const PiBoot*) {
  return json::Fields(json::Member("dtparams", &PiBoot::Dtparams, json::kOmitEmpty),
                      json::Member("dtoverlays", &PiBoot::Dtoverlays, json::kOmitEmpty),
                      json::Member("uart", &PiBoot::UART, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const HardwareSet*) {
  return json::Fields(json::Member("id", &HardwareSet::ID),
                      json::Member("label", &HardwareSet::Label),
                      json::Member("boot", &HardwareSet::Boot));
}
inline constexpr auto JsonFields(const Platform*) {
  return json::Fields(json::Member("services", &Platform::Services),
                      json::Member("hardwareSets", &Platform::HardwareSets, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const Manifest*) {
  return json::Fields(json::Member("schemaVersion", &Manifest::SchemaVersion),
                      json::Member("architecture", &Manifest::Architecture),
                      json::Member("services", &Manifest::Services),
                      json::Member("volumes", &Manifest::Volumes, json::kOmitEmpty),
                      json::Member("platforms", &Manifest::Platforms, json::kOmitEmpty),
                      json::Member("bootSplash", &Manifest::BootSplash, json::kOmitEmpty),
                      json::Member("graphicsMemory", &Manifest::GraphicsMemory, json::kOmitEmpty));
}
// clang-format on

}  // namespace molv::protocol
