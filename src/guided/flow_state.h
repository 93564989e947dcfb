#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "guided/options.h"
#include "guided/questions.h"
#include "guided/services.h"
#include "media/media.h"
#include "media/nvme.h"
#include "operator/client.h"
#include "operator/provision_allowance.h"
#include "protocol/release.h"
#include "provision/export.h"
#include "provision/profile.h"

namespace molv::guided {

// The stages of a setup, in the order a setup passes them.
inline constexpr std::string_view kStageConfirmed = "confirmed";
inline constexpr std::string_view kStageCreatingProfile = "creating-profile";
inline constexpr std::string_view kStageProfileCreated = "profile-created";
inline constexpr std::string_view kStagePrepared = "prepared";
inline constexpr std::string_view kStageFlashPending = "flash-pending";
inline constexpr std::string_view kStageComplete = "complete";

// The file names of a setup directory.
inline constexpr std::string_view kPlanFile = "plan.json";
inline constexpr std::string_view kProfileFile = "profile.json";
inline constexpr std::string_view kTargetFile = "target.json";
inline constexpr std::string_view kMediaFile = "media.json";
inline constexpr std::string_view kFlashFile = "flash.json";
inline constexpr std::string_view kInstallerImage = "installer.img";
inline constexpr std::string_view kRuntimeImage = "runtime.molv";

// A setup: every confirmed choice of a guided run and the stage it reached (plan.json).
struct provisionFlowPlan {
  std::optional<protocol::HardwareSelection> Hardware;
  std::string ApplicationMode;
  std::string ApplicationVersion;
  std::string ApplicationReleaseID;
  std::int64_t DiskBytes = 0;
  bool FirmwareReady = false;
  std::optional<media::ProvisionNVMeMedia> DirectMedia;
  std::int64_t Version = 1;
  std::string ID;
  std::string Stage;
  std::string Origin;
  std::string Team;
  std::string Project;
  std::string Platform;
  std::string Topology;
  std::string ReleaseID;
  std::string ReleaseVersion;
  std::string Train;
  op::deviceAllowance Count;
  std::optional<std::int64_t> LifetimeSeconds;  // none: the key never expires
  std::optional<std::int64_t> ExpiresAt;        // Unix milliseconds, from the issued profile
  std::int64_t DownloadExpiresAt = 0;           // Unix milliseconds; 0 when there is none
  std::string Mode;
  std::string Output;
  std::string ImportedImage;
  std::optional<media::ProvisionMedia> Media;
  std::optional<provision::ProvisionTarget> Target;
};

// clang-format off
inline constexpr auto JsonFields(const provisionFlowPlan*) {
  using P = provisionFlowPlan;
  return json::Fields(
      json::Member("hardware", &P::Hardware, json::kOmitEmpty),
      json::Member("applicationMode", &P::ApplicationMode, json::kOmitEmpty),
      json::Member("applicationVersion", &P::ApplicationVersion, json::kOmitEmpty),
      json::Member("applicationReleaseId", &P::ApplicationReleaseID, json::kOmitEmpty),
      json::Member("diskBytes", &P::DiskBytes, json::kOmitEmpty),
      json::Member("firmwareReady", &P::FirmwareReady, json::kOmitEmpty),
      json::Member("directMedia", &P::DirectMedia, json::kOmitEmpty),
      json::Member("version", &P::Version),
      json::Member("id", &P::ID),
      json::Member("stage", &P::Stage),
      json::Member("origin", &P::Origin),
      json::Member("team", &P::Team),
      json::Member("project", &P::Project),
      json::Member("platform", &P::Platform),
      json::Member("topology", &P::Topology),
      json::Member("releaseId", &P::ReleaseID),
      json::Member("releaseVersion", &P::ReleaseVersion),
      json::Member("train", &P::Train),
      json::Member("count", &P::Count),
      json::Member("lifetimeSeconds", &P::LifetimeSeconds),
      json::Member("expiresAt", &P::ExpiresAt, json::kOmitEmpty),
      json::Member("downloadExpiresAt", &P::DownloadExpiresAt, json::kOmitEmpty),
      json::Member("mode", &P::Mode),
      json::Member("output", &P::Output, json::kOmitEmpty),
      json::Member("importedImage", &P::ImportedImage, json::kOmitEmpty),
      json::Member("media", &P::Media, json::kOmitEmpty),
      json::Member("target", &P::Target, json::kOmitEmpty));
}
// clang-format on

// The working state of one guided run that its steps share: the plan so far, the services, the
// error writer and, once made, the run's management client.
struct provisionFlowState {
  provisionFlowPlan plan;
  provisionFlowServices services;
  std::ostream* err = nullptr;
  op::Client client;
};

// Fills the defaults of --work-dir and --cache from the user's cache folder, makes the work
// directory absolute and ensures it as a private directory.
void prepareWorkDirectory(provisionFlowOptions& o);
// A fresh setup ID: 8 random bytes as 16 lower-case hexadecimal digits.
std::string newSetupID();
// The directory of the setup id in the work directory.
std::string setupDirectory(const std::string& workDir, const std::string& id);

// Reads a setup file downloaded from the service: a bounded regular file holding one profile.
void readSetupDownload(const std::string& path, provision::ProvisioningProfile& profile);

// Makes the run's management client in state.client: from a downloaded setup's authorization, or
// from the saved CLI profile, asking for the team and signing in where needed. setup is the
// run's setup profile, or nullptr.
void provisionFlowClient(const Context& ctx, provisionFlowOptions& o,
                         const provision::ProvisioningProfile* setup, const provisionQuestions& q,
                         provisionFlowState& state);

// The text shown before every confirmation.
std::string provisionPlanSummary(const provisionFlowPlan& plan);

// The check of a plan read back from the setup named setupID.
void validateFlowPlan(std::string_view setupID, const provisionFlowPlan& plan);

// Replaces plan.json in the setup directory atomically.
void saveProvisionPlan(const std::string& setupDir, const provisionFlowPlan& plan);

// Writes a setup file through write as a new private file beside it, then puts it in place of
// the file name in setupDir atomically.
void replaceSetupFile(const std::string& setupDir, std::string_view name,
                      const std::function<void(const std::string&)>& write);

// The check of an issued profile against the confirmed plan.
void profileMatchesPlan(const provision::ProvisioningProfile& profile,
                        const provisionFlowPlan& plan);

}  // namespace molv::guided
