#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/reader.h"

namespace molv::provisionmedia {

// Exactly 64 lower-case hexadecimal digits.
bool validHash(std::string_view text);

// The signed descriptor of the NanoPi M5 direct NVMe image.
struct DirectDescriptor {
  int SchemaVersion = 0;
  std::string Format;
  Descriptor Image;
  std::string BootFirmware;
  std::string SpiStaticSHA256;

  // Throws the first rule the descriptor breaks.
  void Validate() const;
  bool operator==(const DirectDescriptor&) const = default;
};

inline constexpr auto JsonFields(const DirectDescriptor*) {
  using D = DirectDescriptor;
  return json::Fields(json::Member("schemaVersion", &D::SchemaVersion),
                      json::Member("format", &D::Format),
                      json::Member("image", &D::Image),
                      json::Member("bootFirmware", &D::BootFirmware),
                      json::Member("spiStaticSHA256", &D::SpiStaticSHA256));
}

inline constexpr std::string_view kDirectPlanFormat = "nvme-write-plan-v1";

// The exact-capacity plan of a direct artifact: it carries the disk's own primary and backup GPT,
// so it has no copy ranges.
struct DirectPlan {
  int SchemaVersion = 0;
  std::string Format;
  std::int64_t DiskBytes = 0;
  std::int64_t ImageBytes = 0;

  // Throws the first rule the plan breaks.
  void Validate() const;
  bool operator==(const DirectPlan&) const = default;
};

inline constexpr auto JsonFields(const DirectPlan*) {
  using P = DirectPlan;
  return json::Fields(json::Member("schemaVersion", &P::SchemaVersion),
                      json::Member("format", &P::Format),
                      json::Member("diskBytes", &P::DiskBytes),
                      json::Member("imageBytes", &P::ImageBytes));
}

// The partition tables of the direct layout on a disk of diskBytes.
GPTAreas DirectGPT(std::int64_t diskBytes);

// Proves that r, a direct artifact, carries the tables of plan's disk and a personalised
// configuration volume.
void CheckDirectPlan(ReaderAt& r, const DirectPlan& plan);

// Turns the signed runtime base image at source into a direct artifact at output (a new private
// file, deleted on any failure) for a disk of exactly diskBytes, holding config in its
// configuration volume. Returns the artifact's lower-case hexadecimal SHA-256 and sets plan, which
// is left untouched on failure.
std::string PrepareDirect(const Context& ctx, const std::string& source, const std::string& output,
                          std::int64_t diskBytes, const DirectDescriptor& descriptor,
                          std::span<const std::uint8_t> config, DirectPlan& plan);

}  // namespace molv::provisionmedia
