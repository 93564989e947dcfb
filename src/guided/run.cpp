/*
 * Runs a guided provisioning from the command words to written media. A run either resumes a saved
 * setup from its directory or builds a new plan from a setup file, a prepared image or the
 * questions alone, and then shows the plan for confirmation. A new setup is filled in under a
 * hidden staging directory and moved into place. The selected media identities are then checked
 * again, and runProvisionStages carries the setup through its remaining stages. The run's context
 * has a deadline that contextEnd cancels on every exit.
 */
#include "guided/run.h"

#include <chrono>
#include <iostream>
#include <optional>

#include "core/error.h"
#include "core/flags.h"
#include "crypto/random.h"
#include "guided/flow_state.h"
#include "guided/plan_questions.h"
#include "media/failure.h"
#include "operator/output.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provision/profile.h"
#include "provision/receipt.h"

namespace molv::guided {
namespace {

constexpr auto kGuidedDeadline = std::chrono::minutes(30);

// Settles the options a setup file fixes and refuses those that contradict it.
void takeSetupFile(provisionFlowOptions& o, const provision::ProvisioningProfile& p) {
  // fixed and given are parallel arrays: index i of each must name the same option. Adding an
  // option means adding it to both arrays at the same position.
  const std::pair<std::string_view, const std::string*> fixed[] = {
      {"team", &p.Organization},
      {"project", &p.Fleet},
      {"platform", &p.Board},
      {"release", &p.PlatformReleaseID}};
  std::string* const given[] = {&o.Team, &o.Project, &o.Platform, &o.Release};
  for (std::size_t i = 0; i < std::size(fixed); ++i) {
    // Only options given on the command line are compared. Options that were not given are simply
    // overwritten at the copy below.
    if (o.given(fixed[i].first) && *given[i] != *fixed[i].second) {
      throw Error("--" + std::string(fixed[i].first) + " conflicts with the setup file");
    }
  }
  // These values come only from the file, so giving any of these flags is refused even when its
  // value would agree.
  for (std::string_view name :
       {"train", "application", "app-version", "delivery", "ttl", "no-expiry"}) {
    if (o.given(name)) throw Error("the setup file already defines " + std::string(name));
  }
  // A schema 1 file carries no allowance, so the count has to come from --count. The schema 2+
  // branch below then never overrides it.
  if (p.SchemaVersion == 1 && !o.given("count")) {
    throw Error(
        "this older setup file lacks its device allowance; download a current profile or supply "
        "--count explicitly");
  }
  // The copy happens after the conflict checks, so those comparisons saw the flag values.
  for (std::size_t i = 0; i < std::size(fixed); ++i) *given[i] = *fixed[i].second;
  std::string topology;
  // Schema 3+ files name the topology directly. Older files derive it from Medium, and any other
  // medium leaves it empty, which a given --topology must then also be.
  if (p.SchemaVersion >= 3) {
    topology = p.Topology;
  } else if (p.Medium == "sd") {
    topology = "sd-runtime";
  } else if (p.Medium == "nvme") {
    topology = "nvme-provisioner";
  }
  if (o.given("topology") && o.Topology != topology) {
    throw Error("setup file and --topology disagree");
  }
  o.Topology = topology;
  // Schema 2+ fixes the count, the application and the train. For schema 1 the --count flag stands
  // and the train gets a placeholder text.
  if (p.SchemaVersion >= 2) {
    if (o.given("count") && o.Count != p.DeviceAllowance) {
      throw Error("--count differs from the setup allowance");
    }
    o.Count = p.DeviceAllowance;
    const provision::provisionApplication app = p.effectiveApplication();
    o.ApplicationMode = app.Mode;
    o.ApplicationVersion = app.Version;
    o.ApplicationReleaseID = app.Release ? app.Release->ID : "";
    // A file without a release train gets "none".
    o.Train = p.ReleaseTrain.value_or("none");
  } else {
    o.Train = "(from setup file)";
  }
}

// The plan of a prepared image, from its receipt.
void takeImage(provisionFlowOptions& o, const provision::provisionPrepared& r,
               provisionFlowPlan& plan) {
  // A prepared image can only be flashed, so the mode is forced.
  o.Mode = "flash";
  o.Platform = r.Board;
  o.Topology = receiptTopology(r);
  plan.ImportedImage = platform::Absolute(o.Image);
  plan.ReleaseVersion = r.Version;
  plan.Target = r.Target;
  if (r.Pi) plan.DiskBytes = r.Pi->DiskBytes;
  if (r.SD) plan.DiskBytes = r.SD->DiskBytes;
  // If the receipt has more than one part, the later assignment wins: Direct over SD over Pi.
  if (r.Direct) plan.DiskBytes = r.Direct->DiskBytes;
  plan.FirmwareReady = (r.Pi && r.Medium == "nvme") || r.Direct.has_value();
  const std::int64_t n = r.DeviceAllowance.Value();
  // Unlimited or 1..1000 is kept as received. Anything else, such as 0 or 5000, becomes an
  // allowance of 1; 7 stays 7.
  plan.Count = r.DeviceAllowance.Unlimited() || (n >= 1 && n <= 1000) ? r.DeviceAllowance
                                                                      : op::deviceAllowance(1);
}

// Ends the run's context, and with it its deadline, on every return.
struct contextEnd {
  Context ctx;
  // Cancelling on destruction ends the deadline's context on normal return and on every throw.
  ~contextEnd() { ctx.Cancel(); }
};

}  // namespace

void guidedProvisionCommand(std::span<const std::string> words, std::istream& in, std::ostream& out,
                            std::ostream& err, const provisionFlowServices& services,
                            const flashFailureRecorder& recordFailure) {
  provisionFlowOptions o;
  try {
    parseProvisionFlow(words, err, o);
  } catch (const flags::HelpRequested&) {
    // A help request ends the run before the deadline starts or any file is touched.
    return;
  }
  const contextEnd run{Context::WithTimeout(Context::Background(), kGuidedDeadline)};
  const Context& ctx = run.ctx;
  // This check comes before prepareWorkDirectory, so an unsupported host leaves no work directory
  // behind.
  if (!services.unsupported.empty()) throw Error(services.unsupported);
  // std::istream reads through its own buffer already.
  const provisionQuestions q{
      .input = &in, .output = &out, .interactive = services.terminal && !o.NonInteractive};
  prepareWorkDirectory(o);

  provisionFlowState state{.plan = {}, .services = services, .err = &err, .client = {}};
  provisionFlowPlan& plan = state.plan;
  std::optional<provision::ProvisioningProfile> profile;
  std::optional<provision::provisionPrepared> image;
  std::string setupDir;
  const bool resumed = !o.Resume.empty();
  if (resumed) {
    setupDir = setupDirectory(o.WorkDir, o.Resume);
    // The saved plan is read and checked against the name given to --resume before its stage
    // decides anything.
    provision::privateJSON(platform::Join(setupDir, kPlanFile), plan);
    validateFlowPlan(o.Resume, plan);
    // A completed setup is only reported: nothing is confirmed, requested or written.
    if (plan.Stage == kStageComplete) {
      out << "Setup already completed: " << plan.ID << "\n";
      return;
    }
    const std::string profilePath = platform::Join(setupDir, kProfileFile);
    // The profile request may already have been answered. Only a saved profile file lets the run
    // go on, advancing to profile-created. Without one the run stops rather than send a second
    // request.
    if (plan.Stage == kStageCreatingProfile) {
      profile.emplace();
      try {
        provision::privateJSON(profilePath, *profile);
      } catch (const Error&) {
        throw Error(
            "profile creation was interrupted before its result was saved; start a new setup "
            "rather than replay an uncertain request");
      }
      plan.Stage = std::string(kStageProfileCreated);
    } else if (plan.Stage != kStageConfirmed && plan.ImportedImage.empty()) {
      profile.emplace();
      provision::privateJSON(profilePath, *profile);
    }
    // The management client is skipped for prepared images and once preparation is done, so those
    // resumes contact no service.
    const bool needsClient = plan.ImportedImage.empty() && plan.Stage != kStagePrepared &&
                             plan.Stage != kStageFlashPending;
    if (needsClient) {
      const bool download = profile && profile->DownloadAuthorization;
      provisionFlowClient(ctx, o, download ? &*profile : nullptr, q, state);
      // The profile read back is validated against the client built for this run.
      if (profile) profile->validate(state.client);
    }
  } else if (!o.Setup.empty()) {
    profile.emplace();
    readSetupDownload(o.Setup, *profile);
    // The setup file's values are settled into o before planning, so the planner never asks about
    // what the file fixes.
    takeSetupFile(o, *profile);
    assembleProvisionPlan(ctx, o, q, out, state, &*profile, nullptr);
  } else if (!o.Image.empty()) {
    image = provision::readPreparedImage(ctx, o.Image);
    takeImage(o, *image, plan);
    assembleProvisionPlan(ctx, o, q, out, state, nullptr, &*image);
  } else {
    assembleProvisionPlan(ctx, o, q, out, state, nullptr, nullptr);
  }

  // Resumed runs are confirmed too, so resuming without --yes asks again or refuses in
  // non-interactive mode.
  q.confirm(provisionPlanSummary(plan), o.Yes);

  if (!resumed) {
    // The ID and stage are assigned only after confirmation, so a refused plan leaves nothing on
    // disk.
    plan.ID = newSetupID();
    plan.Stage = std::string(kStageConfirmed);
    setupDir = setupDirectory(o.WorkDir, plan.ID);
    // The setup is filled in under a hidden name and appears under its own only with its plan in
    // it, so a run stopped on the way leaves no setup that a resume could name but not read.
    const std::string staging =
        platform::Join(o.WorkDir, "." + plan.ID + "-" + crypto::RandomHex(8));
    privatefile::EnsureDir(staging);
    try {
      if (!o.Setup.empty()) {
        // A setup file's profile is already issued, so it is validated, saved and the stage skips
        // straight to profile-created with no request.
        profile->validate(state.client);
        op::PrivateOutput(platform::Join(staging, kProfileFile), *profile);
        plan.Stage = std::string(kStageProfileCreated);
      }
      saveProvisionPlan(staging, plan);
      // MoveNoReplace fails rather than replace an existing setup directory of the same name.
      platform::MoveNoReplace(staging, setupDir);
    } catch (const Error&) {
      // The plan file, the profile file and then the staging directory itself (the empty name) are
      // removed in that order. Each failure is ignored so that the original error is the one
      // rethrown.
      for (const std::string_view name : {kPlanFile, kProfileFile, std::string_view{}}) {
        try {
          platform::Remove(name.empty() ? staging : platform::Join(staging, name));
        } catch (const Error&) {
          // Not written, or the failure being reported stands in the way.
        }
      }
      throw;
    }
    // The resume hint is printed only for a new setup, once its directory exists.
    out << "Setup " << plan.ID << ". Resume with: molv provision --resume " << plan.ID << "\n";
  }

  // The media are inspected again just before the stages run. Any difference from the confirmed
  // identity, such as a changed card generation, stops the run before a write.
  if (plan.DirectMedia &&
      services.inspectDirectNVMe(ctx, plan.DirectMedia->Device) != *plan.DirectMedia) {
    throw Error("external NVMe identity changed; no write started");
  }
  if (plan.Media && services.inspectMedia(ctx, plan.Media->Device) != *plan.Media) {
    throw Error("selected SD card identity changed; no write was started");
  }
  // runProvisionStages continues from plan.Stage, whether freshly confirmed or resumed.
  runProvisionStages(ctx, o, state, setupPaths(setupDir, plan), recordFailure, out);
}

void guidedProvisionWords(std::span<const std::string> words, std::ostream& out,
                          std::ostream& err) {
  // The real run reads answers from std::cin with the default services and failure recorder.
  guidedProvisionCommand(words,
                         std::cin,
                         out,
                         err,
                         defaultProvisionFlowServices(),
                         media::retainProvisionFlashFailure);
}

}  // namespace molv::guided
