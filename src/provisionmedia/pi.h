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

inline constexpr std::string_view kPiPlanFormat = "pi-runtime-write-plan-v1";

// The exact-capacity plan of a Raspberry Pi artifact for one board and medium: the base without
// its backup GPT, the optional preload, the disk's backup GPT.
struct PiPlan {
  int SchemaVersion = 0;
  std::string Format;
  std::string Board;
  std::string Medium;
  std::int64_t DiskBytes = 0;
  std::int64_t ImageBytes = 0;
  std::int64_t ApplicationBytes = 0;  // 0: no preload

  // Throws the first rule the plan breaks.
  void Validate() const;
  // Where each piece of the artifact goes on the disk, after Validate.
  std::vector<WriteRange> Ranges() const;
  bool operator==(const PiPlan&) const = default;
};

inline constexpr auto JsonFields(const PiPlan*) {
  using P = PiPlan;
  return json::Fields(json::Member("schemaVersion", &P::SchemaVersion),
                      json::Member("format", &P::Format),
                      json::Member("board", &P::Board),
                      json::Member("medium", &P::Medium),
                      json::Member("diskBytes", &P::DiskBytes),
                      json::Member("imageBytes", &P::ImageBytes),
                      json::Member("applicationBytes", &P::ApplicationBytes));
}

// Whether a signed descriptor describes the Pi runtime base of board on medium.
void ValidatePiDescriptor(std::string_view board, std::string_view medium,
                          const Descriptor& descriptor);

// The partition tables and hybrid MBR of the Pi layout of board on medium, on a disk of diskBytes
// with a preload of applicationBytes.
GPTAreas PiGPT(std::string_view board, std::string_view medium, std::int64_t diskBytes,
               std::int64_t applicationBytes);

// Proves that r, a Pi artifact, carries the tables of plan's disk.
void CheckPiPlan(ReaderAt& r, const PiPlan& plan);

// Turns the signed runtime base image at source into a Pi artifact at output (a new private
// file, deleted on any failure) for a disk of exactly diskBytes, holding config in its
// configuration volume and, when applicationBytes > 0, the preload bundle at preload. Returns the
// artifact's lower-case hexadecimal SHA-256. plan is filled in before anything is checked, so it
// is set even when the preparation fails; callers use it only on success.
std::string PreparePi(const Context& ctx, const std::string& source, const std::string& output,
                      std::string_view board, std::int64_t diskBytes, const Descriptor& descriptor,
                      std::string_view medium, std::span<const std::uint8_t> config,
                      const std::string& preload, std::int64_t applicationBytes, PiPlan& plan);

}  // namespace molv::provisionmedia
