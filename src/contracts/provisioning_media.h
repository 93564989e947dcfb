/*
 * Describes the installer SD card's layout as plain fields that json fills from embedded text
 * through the key table below. Defaulted equality lets whole layouts be compared at once.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace molv::contracts {

// The installer SD card.
struct ProvisioningMediaLayout {
  int SchemaVersion = 0;
  std::string Format;
  std::int64_t SectorBytes = 0;
  std::int64_t RootOffsetBytes = 0;
  std::int64_t RootBytes = 0;
  std::int64_t ConfigBytes = 0;
  std::int64_t TailBytes = 0;
  // UUIDs are held as text; nothing in this type checks their format.
  std::string RootUUID;
  std::string ConfigUUID;
  std::string VolumeLabel;
  std::string FileName;

  bool operator==(const ProvisioningMediaLayout&) const = default;
};

// The unnamed pointer parameter only selects this overload by type. Each Member binds one
// camelCase JSON key to one field.
inline constexpr auto JsonFields(const ProvisioningMediaLayout*) {
  using L = ProvisioningMediaLayout;
  return json::Fields(json::Member("schemaVersion", &L::SchemaVersion),
                      json::Member("format", &L::Format),
                      json::Member("sectorBytes", &L::SectorBytes),
                      json::Member("rootOffsetBytes", &L::RootOffsetBytes),
                      json::Member("rootBytes", &L::RootBytes),
                      json::Member("configBytes", &L::ConfigBytes),
                      json::Member("tailBytes", &L::TailBytes),
                      json::Member("rootUUID", &L::RootUUID),
                      json::Member("configUUID", &L::ConfigUUID),
                      json::Member("volumeLabel", &L::VolumeLabel),
                      json::Member("fileName", &L::FileName));
}

// Freshly decoded on every call.
ProvisioningMediaLayout ProvisioningMedia();

}  // namespace molv::contracts
