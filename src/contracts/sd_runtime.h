/*
 * Describes the standalone SD card image as fields that json fills from embedded text through the
 * key table below. Offsets and sizes are in bytes, and the UUIDs are held as text. Defaulted
 * equality lets whole layouts be compared.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace molv::contracts {

// The NanoPi M5 standalone SD card image.
struct SDRuntimeLayout {
  int SchemaVersion = 0;
  std::string Format;
  std::int64_t SectorBytes = 0;
  std::int64_t RootOffsetBytes = 0;
  std::int64_t RootBytes = 0;  // each of the two roots
  std::int64_t ConfigOffsetBytes = 0;
  std::int64_t ConfigBytes = 0;
  std::int64_t MetadataOffsetBytes = 0;
  std::int64_t MetadataBytes = 0;
  // ImageBytes starts from this offset alone, so a region placed after data would be left out of
  // the size.
  std::int64_t DataOffsetBytes = 0;
  std::int64_t DataBytes = 0;
  std::int64_t TailBytes = 0;
  // Decoding does not check that exactly two entries arrive; readers that use indexes 0 and 1 rely
  // on the embedded text.
  std::vector<std::string> RootUUIDs;  // root A, root B
  std::string DataUUID;
  std::string ConfigUUID;
  std::string DiskUUID;
  std::string ApplicationUUID;
  // ImageBytes ignores these two fields and the other offsets before data.
  std::int64_t EnvironmentOffsetBytes = 0;
  std::int64_t EnvironmentBytes = 0;
  std::string BootFirmware;

  // The size of a complete image, without any application preload.
  std::int64_t ImageBytes() const;

  // Compares every field, including the order of the UUID list.
  bool operator==(const SDRuntimeLayout&) const = default;
};

// Each Member binds one camelCase key to one field; the unnamed pointer parameter only selects
// this overload by type.
inline constexpr auto JsonFields(const SDRuntimeLayout*) {
  using L = SDRuntimeLayout;
  return json::Fields(json::Member("schemaVersion", &L::SchemaVersion),
                      json::Member("format", &L::Format),
                      json::Member("sectorBytes", &L::SectorBytes),
                      json::Member("rootOffsetBytes", &L::RootOffsetBytes),
                      json::Member("rootBytes", &L::RootBytes),
                      json::Member("configOffsetBytes", &L::ConfigOffsetBytes),
                      json::Member("configBytes", &L::ConfigBytes),
                      json::Member("metadataOffsetBytes", &L::MetadataOffsetBytes),
                      json::Member("metadataBytes", &L::MetadataBytes),
                      json::Member("dataOffsetBytes", &L::DataOffsetBytes),
                      json::Member("dataBytes", &L::DataBytes),
                      json::Member("tailBytes", &L::TailBytes),
                      json::Member("rootUUIDs", &L::RootUUIDs),
                      json::Member("dataUUID", &L::DataUUID),
                      json::Member("configUUID", &L::ConfigUUID),
                      json::Member("diskUUID", &L::DiskUUID),
                      json::Member("applicationUUID", &L::ApplicationUUID),
                      json::Member("environmentOffsetBytes", &L::EnvironmentOffsetBytes),
                      json::Member("environmentBytes", &L::EnvironmentBytes),
                      json::Member("bootFirmware", &L::BootFirmware));
}

// Freshly decoded on every call.
SDRuntimeLayout SDRuntime();

}  // namespace molv::contracts
