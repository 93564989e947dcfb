#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace molv::contracts {

// One Raspberry Pi board on one medium; the layout is shared, the identifiers are its own.
struct PiProfile {
  std::string ID;
  std::string Board;
  std::string Medium;
  std::string Compatibility;
  std::string Transport;  // "usb" or "pcie" for an NVMe disk, else empty
  // Keys "disk", "selector", "boot-a", "boot-b", "root-a", "root-b", "config", "data",
  // "application".
  std::map<std::string, std::string> UUIDs;

  bool operator==(const PiProfile&) const = default;
};

inline constexpr auto JsonFields(const PiProfile*) {
  return json::Fields(json::Member("id", &PiProfile::ID),
                      json::Member("board", &PiProfile::Board),
                      json::Member("medium", &PiProfile::Medium),
                      json::Member("compatibility", &PiProfile::Compatibility),
                      json::Member("transport", &PiProfile::Transport, json::kOmitEmpty),
                      json::Member("uuids", &PiProfile::UUIDs));
}

// Every Raspberry Pi image; its builders work in 512-byte sectors.
struct PiLayout {
  int SchemaVersion = 0;
  std::string Format;
  std::int64_t SelectorOffsetBytes = 0;
  std::int64_t SelectorBytes = 0;
  std::int64_t BootOffsetBytes = 0;
  std::int64_t BootBytes = 0;  // each of the two boot partitions
  std::int64_t ConfigOffsetBytes = 0;
  std::int64_t ConfigBytes = 0;
  std::int64_t MetadataOffsetBytes = 0;
  std::int64_t MetadataBytes = 0;
  std::int64_t RootOffsetBytes = 0;
  std::int64_t RootBytes = 0;  // each of the two roots
  std::int64_t DataBytes = 0;
  std::int64_t TailBytes = 0;
  std::vector<PiProfile> Profiles;

  // The size of a complete image, without any application preload.
  std::int64_t ImageBytes() const;

  bool operator==(const PiLayout&) const = default;
};

inline constexpr auto JsonFields(const PiLayout*) {
  using L = PiLayout;
  return json::Fields(json::Member("schemaVersion", &L::SchemaVersion),
                      json::Member("format", &L::Format),
                      json::Member("selectorOffsetBytes", &L::SelectorOffsetBytes),
                      json::Member("selectorBytes", &L::SelectorBytes),
                      json::Member("bootOffsetBytes", &L::BootOffsetBytes),
                      json::Member("bootBytes", &L::BootBytes),
                      json::Member("configOffsetBytes", &L::ConfigOffsetBytes),
                      json::Member("configBytes", &L::ConfigBytes),
                      json::Member("metadataOffsetBytes", &L::MetadataOffsetBytes),
                      json::Member("metadataBytes", &L::MetadataBytes),
                      json::Member("rootOffsetBytes", &L::RootOffsetBytes),
                      json::Member("rootBytes", &L::RootBytes),
                      json::Member("dataBytes", &L::DataBytes),
                      json::Member("tailBytes", &L::TailBytes),
                      json::Member("profiles", &L::Profiles));
}

// Freshly decoded on every call, with its six profiles.
PiLayout PiRuntime();

// The Pi profile of board on medium (compared exactly); none when the pair is not a Raspberry Pi
// target.
std::optional<PiProfile> PiTarget(std::string_view board, std::string_view medium);

}  // namespace molv::contracts
