/*
 * Declares the descriptor of a configuration partition inside a signed base image, its JSON
 * mapping, and the size bounds that go with it. Validate reports the first broken rule, and the
 * test expects layout rules to be checked before identity rules and identity before the partition
 * UUID.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace molv::provisionmedia {

// The signed descriptor of a base image's configuration partition.
struct Descriptor {
  int SchemaVersion = 0;
  std::string Format;
  std::int64_t ImageBytes = 0;
  std::string ImageSHA256;
  std::int64_t OffsetBytes = 0;
  std::int64_t Bytes = 0;
  std::string PartitionUUID;
  std::string FactoryReleaseId;

  // Throws the first rule the descriptor breaks.
  void Validate() const;
  bool operator==(const Descriptor&) const = default;
};

// Maps each field to a camelCase JSON key; json::Decode and the descriptors that embed this one
// use it.
inline constexpr auto JsonFields(const Descriptor*) {
  using D = Descriptor;
  return json::Fields(json::Member("schemaVersion", &D::SchemaVersion),
                      json::Member("format", &D::Format),
                      json::Member("imageBytes", &D::ImageBytes),
                      json::Member("imageSHA256", &D::ImageSHA256),
                      json::Member("offsetBytes", &D::OffsetBytes),
                      json::Member("bytes", &D::Bytes),
                      json::Member("partitionUUID", &D::PartitionUUID),
                      json::Member("factoryReleaseId", &D::FactoryReleaseId));
}

// 16 MiB, the size of the configuration volume.
inline constexpr std::int64_t kVolumeBytes = 16777216;
// 18 MiB (18 × 1048576), the smallest image the test accepts.
inline constexpr std::int64_t kMinImageBytes = 18874368;
// 2^36 bytes, that is 64 GiB, the largest image the test accepts.
inline constexpr std::int64_t kMaxImageBytes = std::int64_t{1} << 36;

}  // namespace molv::provisionmedia
