#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/write_plan.h"

namespace molv::provisionmedia {

inline constexpr std::string_view kSDPlanFormat = "sd-runtime-write-plan-v1";

// The exact-capacity plan of a NanoPi M5 standalone SD artifact: the base without its backup GPT,
// the optional preload, the card's backup GPT.
struct SDPlan {
  int SchemaVersion = 0;
  std::string Format;
  std::int64_t DiskBytes = 0;
  std::int64_t ImageBytes = 0;
  std::int64_t ApplicationBytes = 0;  // 0: no preload

  // Throws the first rule the plan breaks.
  void Validate() const;
  // Where each piece of the artifact goes on the card, after Validate.
  std::vector<WriteRange> Ranges() const;
  bool operator==(const SDPlan&) const = default;
};

inline constexpr auto JsonFields(const SDPlan*) {
  using P = SDPlan;
  return json::Fields(json::Member("schemaVersion", &P::SchemaVersion),
                      json::Member("format", &P::Format),
                      json::Member("diskBytes", &P::DiskBytes),
                      json::Member("imageBytes", &P::ImageBytes),
                      json::Member("applicationBytes", &P::ApplicationBytes));
}

// Whether a signed descriptor describes the standalone SD runtime base.
void ValidateSDDescriptor(const Descriptor& descriptor);

// The partition tables of the SD layout on a card of diskBytes with a preload of
// applicationBytes.
GPTAreas SDGPT(std::int64_t diskBytes, std::int64_t applicationBytes);

// Proves that r, an SD artifact, carries the tables of plan's card and a personalised
// configuration volume.
void CheckSDPlan(ReaderAt& r, const SDPlan& plan);

// Turns the signed runtime base image at source into an SD artifact at output (a new private
// file, deleted on any failure) for a card of exactly diskBytes, holding config in its
// configuration volume and, when applicationBytes > 0, the preload bundle at preload. Returns the
// artifact's lower-case hexadecimal SHA-256 and sets plan, which is left untouched on failure.
std::string PrepareSD(const Context& ctx, const std::string& source, const std::string& output,
                      std::int64_t diskBytes, const std::string& preload,
                      const Descriptor& descriptor, std::span<const std::uint8_t> config,
                      std::int64_t applicationBytes, SDPlan& plan);

}  // namespace molv::provisionmedia
