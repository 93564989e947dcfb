#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "operator/provision_allowance.h"
#include "provision/export.h"
#include "provision/release.h"
#include "provision/status.h"
#include "provisionapp/bundle.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/sd.h"

namespace molv::provision {

// The fixed sizes of the receipt format: the backup GPT behind a runtime plan's preload, and the
// smallest drive a reusable installer accepts.
inline constexpr std::int64_t kBackupGPTBytes = 16896;
inline constexpr std::int64_t kSingleNVMeMinimumBytes = 11811160064;
inline constexpr std::string_view kSingleNVMe = "single-nvme";
// The largest receipt that is read.
inline constexpr std::size_t kMaxReceiptBytes = 262144;

// The drive policy of a reusable installer.
struct provisionTargetSelector {
  std::string Kind;
  std::int64_t MinimumBytes = 0;
};

// A prepared artifact's receipt as read back. The informational members of the written receipt
// (releaseId, baseSHA256, preparation, ...) are not read.
struct provisionPrepared {
  std::optional<provisionmedia::PiPlan> Pi;
  std::optional<provisionmedia::SDPlan> SD;
  std::optional<provisionapp::Descriptor> Application;
  std::string ApplicationVersion;
  std::optional<provisionObserver> Observer;
  std::string Topology;
  std::optional<provisionmedia::DirectPlan> Direct;
  std::int64_t SchemaVersion = 0;
  bool Prepared = false;
  std::string ImageSHA256;
  std::int64_t ImageBytes = 0;
  std::string Board;
  std::string Medium;
  std::string Version;
  std::optional<ProvisionTarget> Target;
  std::optional<provisionTargetSelector> TargetSelector;
  op::deviceAllowance DeviceAllowance;  // 0 when the member is absent
};

// Checks the artifact at image against its receipt image + ".json" and returns the receipt. A ctx
// that ends stops the hash of the artifact at its next chunk with its error.
provisionPrepared readPreparedImage(const Context& ctx, const std::string& image);

// Whether the signed release can serve the burn topology "sd-runtime", "nvme-direct" or
// "nvme-provisioner" for its own board and medium.
bool guidedTopology(std::string_view topology, const provisionRelease& release);
// The "nvme-provisioner" case of guidedTopology.
bool guidedRelease(const provisionRelease& release);
// Whether the board and topology name a Raspberry Pi runtime plan.
bool isPiPlan(std::string_view board, std::string_view topology);

// clang-format off
inline constexpr auto JsonFields(const provisionTargetSelector*) {
  return json::Fields(json::Member("kind", &provisionTargetSelector::Kind),
                      json::Member("minimumBytes", &provisionTargetSelector::MinimumBytes));
}
inline constexpr auto JsonFields(const provisionPrepared*) {
  using P = provisionPrepared;
  return json::Fields(json::Member("pi", &P::Pi, json::kOmitEmpty),
                      json::Member("sd", &P::SD, json::kOmitEmpty),
                      json::Member("application", &P::Application, json::kOmitEmpty),
                      json::Member("applicationVersion", &P::ApplicationVersion, json::kOmitEmpty),
                      json::Member("observer", &P::Observer, json::kOmitEmpty),
                      json::Member("topology", &P::Topology, json::kOmitEmpty),
                      json::Member("direct", &P::Direct, json::kOmitEmpty),
                      json::Member("schemaVersion", &P::SchemaVersion),
                      json::Member("prepared", &P::Prepared),
                      json::Member("imageSHA256", &P::ImageSHA256),
                      json::Member("imageBytes", &P::ImageBytes),
                      json::Member("board", &P::Board),
                      json::Member("medium", &P::Medium),
                      json::Member("version", &P::Version),
                      json::Member("target", &P::Target, json::kOmitEmpty),
                      json::Member("targetSelector", &P::TargetSelector, json::kOmitEmpty),
                      json::Member("deviceAllowance", &P::DeviceAllowance, json::kOmitEmpty));
}
// clang-format on

}  // namespace molv::provision
