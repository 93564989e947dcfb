#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/write_plan.h"

namespace molv::provisionmedia::internal {

// Whether r holds areas at 0 (primary) and at imageBytes - kBackupAreaBytes (backup); a failed
// read counts as a difference.
bool holdsAreas(ReaderAt& r, std::int64_t imageBytes, const GPTAreas& areas);

// The personalised configuration volume at offset must read back (errors as they are).
void checkConfigVolume(ReaderAt& r, std::int64_t offset);

// The card sizes that the SD and Pi runtime images are made for.
constexpr std::int64_t kMinCardBytes = std::int64_t{12} << 30;
constexpr std::int64_t kMaxCardBytes = std::int64_t{256} << 30;

// Whether a preload of applicationBytes fits a runtime card: whole sectors, at most 16 GiB.
bool validPreload(std::int64_t applicationBytes);

// The copy steps of an artifact made of a base of baseBytes without its backup area, a preload
// of applicationBytes and the card's backup area, for a card of diskBytes.
std::vector<WriteRange> cardRanges(std::int64_t baseBytes, std::int64_t diskBytes,
                                   std::int64_t applicationBytes);

// How one runtime layout turns a prepared base into its artifact.
struct RuntimeLayout {
  // The tables of a disk exactly as long as the base, and the refusal when the base lacks them.
  GPTAreas Base;
  std::string_view BaseText;
  // Proves the base's factory envelope names the descriptor's factory release.
  std::function<void(ReaderAt&)> CheckFactory;
  // The preload bundle, placed where the base's backup area was (none when Bytes is 0).
  std::string PreloadPath;
  std::int64_t PreloadBytes = 0;
  std::string_view PreloadText;
  // The tables of the target disk, the artifact's length and the plan's own check.
  GPTAreas Target;
  std::int64_t ImageBytes = 0;
  std::function<void(ReaderAt&)> CheckPlan;
};

// Prepare, then finishRuntimeImage.
std::string buildRuntimeImage(const Context& ctx, const std::string& source,
                              const std::string& output, std::span<const std::uint8_t> config,
                              const Descriptor& descriptor, const RuntimeLayout& layout);

// Turns the prepared base at output into its artifact: checks the base's layout and factory
// identity, adds the preload, writes the target disk's tables, checks the plan and hashes the
// artifact. Every failure deletes the output.
std::string finishRuntimeImage(const Context& ctx, const std::string& output,
                               const Descriptor& descriptor, const RuntimeLayout& layout);

// The layouts of the three runtime builders, after their descriptor and plan checks; plan is the
// target plan (the Pi's is filled in before its checks, so that a caller has it even when one
// refuses). The layout checks against plan, which must outlive it.
RuntimeLayout SDLayout(std::int64_t diskBytes, const std::string& preload,
                       const Descriptor& descriptor, std::int64_t applicationBytes, SDPlan& plan);
RuntimeLayout PiLayout(std::string_view board, std::int64_t diskBytes, const Descriptor& descriptor,
                       std::string_view medium, const std::string& preload,
                       std::int64_t applicationBytes, PiPlan& plan);
RuntimeLayout DirectLayout(std::int64_t diskBytes, const DirectDescriptor& descriptor,
                           DirectPlan& plan);

}  // namespace molv::provisionmedia::internal
