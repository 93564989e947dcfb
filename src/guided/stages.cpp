/*
 * Carries a confirmed provisioning setup through its stages and records each one in plan.json with
 * save before or after the action, so that a resumed run starts from the saved stage.
 * runProvisionStages takes a plan that is not imported through profile creation (a request to the
 * management service) and image preparation (through state.services). It then checks the prepared
 * image's receipt against the plan, and either exports the image or writes and verifies a medium
 * before printing closing guidance. Stage actions run inside retaining or retained, which turn any
 * failure into a DisplayedError that names the resume command; failures of save itself are not
 * wrapped.
 */
#include "guided/stages.h"

#include <fmt/format.h>

#include "contracts/provisioning_platforms.h"
#include "core/displayed_error.h"
#include "core/error.h"
#include "core/text.h"
#include "guided/application.h"
#include "operator/output.h"
#include "platform/file.h"
#include "provision/export.h"
#include "provision/profile.h"
#include "provision/receipt.h"

namespace molv::guided {
namespace {

// Errors of the project's own type report Text(); any other exception reports what().
std::string failureText(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->Text();
  return e.what();
}

// A stage action's failure, with the sentence that names the command that continues the setup on
// a line of its own: the cause is filtered here, so the line break reaches the terminal.
[[noreturn]] void retained(const std::string& id, const std::string& cause) {
  // The resume sentence uses plan.ID, so every caller passes the setup's id, not a description.
  throw DisplayedError(text::DisplayFilter(cause) +
                       "\nSetup retained. Resume with: molv provision --resume " + id);
}

// Runs step and turns any std::exception it throws into a retained failure for id; retained never
// returns.
template <typename F>
void retaining(const std::string& id, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    retained(id, failureText(e));
  }
}

// Anything at path counts as present but a proven absence.
bool present(const std::string& path) {
  try {
    // Success means something exists at the path, whatever its type.
    platform::Lstat(path);
    return true;
  } catch (const SystemError& e) {
    // A SystemError other than NotFound still counts as present. Other exception types pass
    // through to the caller.
    return e.Kind() != ErrorKind::NotFound;
  }
}

// An imported plan carries the path of an image prepared elsewhere, and runProvisionStages skips
// profile creation and preparation for it.
bool imported(const provisionFlowPlan& plan) { return !plan.ImportedImage.empty(); }

// Preparation places the setup's image before its receipt, so an image found without one is an
// export that a stopped run never finished. Nothing can prove it, and no later step has used it:
// it goes, so that the setup is prepared again rather than refused on every resume.
void dropUnfinishedImage(const provisionSetupPaths& paths) {
  // The receipt lives next to the image as image + ".json". Its presence keeps the image.
  if (present(paths.image + ".json")) return;
  bool regular = false;
  // Only NotFound is tolerated; any other failure to inspect the path propagates.
  try {
    regular = platform::Lstat(paths.image).Type == platform::FileType::Regular;
  } catch (const SystemError& e) {
    if (e.Kind() != ErrorKind::NotFound) throw;
  }
  // Only a regular file is removed. Anything else at the path stays, and prepareImage then treats
  // it as present and leaves judging it to readPreparedImage.
  if (regular) platform::Remove(paths.image);
}

// The stage is set in memory first, so the written plan always carries the new stage.
void save(provisionFlowState& state, const provisionSetupPaths& paths, std::string_view stage) {
  state.plan.Stage = std::string(stage);
  saveProvisionPlan(paths.dir, state.plan);
}

void createProfile(const Context& ctx, provisionFlowState& state,
                   const provisionSetupPaths& paths) {
  provisionFlowPlan& plan = state.plan;
  // The creating-profile stage is written before the request is sent.
  save(state, paths, kStageCreatingProfile);
  const json::Value body = provisionProfileRequest(plan);
  provision::ProvisioningProfile profile;
  try {
    flowRequest(state.services,
                ctx,
                state.client,
                "POST",
                "/fleets/" + plan.Project + "/provisioning-profiles",
                &profile,
                &body);
  } catch (const std::exception& e) {
    // Only rejections that provisionSchemaRejected recognises roll the stage back to confirmed.
    // Any other failure leaves the saved stage at creating-profile.
    if (!provisionSchemaRejected(e)) retained(plan.ID, failureText(e));
    try {
      // If the rollback save itself fails, both the request failure and the save failure go into
      // one message.
      save(state, paths, kStageConfirmed);
    } catch (const std::exception& saveFailure) {
      retained(plan.ID,
               fmt::format("{}; failed to retain the rejected plan: {}",
                           failureText(e),
                           failureText(saveFailure)));
    }
    // Reached only after a successful rollback, so a later resume sends the request again once the
    // service supports it.
    retained(plan.ID,
             "the management API does not support this application assignment/delivery yet; "
             "deploy the provisioning API update before resuming: " +
                 failureText(e));
  }
  retaining(plan.ID, [&] {
    profile.validate(state.client);
    profileMatchesPlan(profile, plan);
    // Profile schema versions 2 to 4 are accepted, the range provisionProfileRequest can ask for.
    // The allowance must equal the plan's count exactly, so a plan for 5 devices refuses a profile
    // allowing 6.
    if (profile.SchemaVersion < 2 || profile.SchemaVersion > 4 ||
        profile.DeviceAllowance != plan.Count) {
      throw Error("server returned an unsupported profile or different device allowance");
    }
  });
  // The profile's expiry is copied into the plan, and the save that records profile-created writes
  // it.
  plan.ExpiresAt = profile.ExpiresAt;
  // The profile file is written before the stage says profile-created, so that stage always has a
  // profile on disk.
  retaining(plan.ID, [&] { op::PrivateOutput(paths.profile, profile); });
  save(state, paths, kStageProfileCreated);
}

void prepareImage(const Context& ctx, const provisionFlowOptions& o, provisionFlowState& state,
                  const provisionSetupPaths& paths) {
  provisionFlowPlan& plan = state.plan;
  provision::ProvisioningProfile profile;
  // The profile is read back from the file rather than received from the service, so a resume at
  // profile-created works without a new request.
  retaining(plan.ID, [&] { provision::privateJSON(paths.profile, profile); });
  // A preload plan without a release id takes the id from the profile's application and saves it
  // at once. Later resumes and checkedReceipt then compare against the same id.
  if (plan.ApplicationMode == "preload" && plan.ApplicationReleaseID.empty()) {
    const provision::provisionApplication app = profile.effectiveApplication();
    // retained throws, so app.Release is dereferenced only when it is set.
    if (!app.Release) retained(plan.ID, "selected application snapshot missing");
    plan.ApplicationReleaseID = app.Release->ID;
    saveProvisionPlan(paths.dir, plan);
  }
  retaining(plan.ID, [&] {
    profile.validate(state.client);
    profileMatchesPlan(profile, plan);
  });
  retaining(plan.ID, [&] {
    // The target file is written once; a file already there is kept.
    if (plan.Target && !present(paths.target)) op::PrivateOutput(paths.target, *plan.Target);
    dropUnfinishedImage(paths);
    // An image that survived dropUnfinishedImage is reused. The topology picks the preparer:
    // nvme-direct uses prepareDirect, sd-runtime uses prepareSD, and any other topology uses
    // prepare with the target file.
    if (!present(paths.image)) {
      std::ostream& progress = *state.err;
      if (plan.Topology == "nvme-direct") {
        state.services.prepareDirect(
            ctx, paths.profile, paths.image, o.Cache, plan.DiskBytes, state.client, progress);
      } else if (plan.Topology == "sd-runtime") {
        state.services.prepareSD(
            ctx, paths.profile, paths.image, o.Cache, plan.DiskBytes, state.client, progress);
      } else {
        state.services.prepare(
            ctx, paths.profile, paths.target, paths.image, state.client, o.Cache, progress);
      }
    }
    // The image must yield a readable receipt before prepared is saved; the receipt read here is
    // discarded, and checkedReceipt reads it again.
    provision::readPreparedImage(ctx, paths.image);
  });
  save(state, paths, kStagePrepared);
}

// Takes the disk size from the first of Pi, Direct and SD that is set, and 0 when none is.
std::int64_t receiptDiskBytes(const provision::provisionPrepared& r) {
  if (r.Pi) return r.Pi->DiskBytes;
  if (r.Direct) return r.Direct->DiskBytes;
  if (r.SD) return r.SD->DiskBytes;
  return 0;
}

provision::provisionPrepared checkedReceipt(const Context& ctx, const provisionFlowPlan& plan,
                                            const provisionSetupPaths& paths) {
  provision::provisionPrepared r;
  // Every mismatch throws inside retaining, so the caller sees a resumable failure rather than a
  // wrong image.
  retaining(plan.ID, [&] {
    r = provision::readPreparedImage(ctx, paths.image);
    // For a receipt with an empty Topology and Medium "sd", receiptTopology gives "sd-runtime", so
    // an older receipt can still match an sd-runtime plan.
    if (r.Board != plan.Platform || receiptTopology(r) != plan.Topology ||
        r.Version != plan.ReleaseVersion) {
      throw Error("prepared image differs from the confirmed topology/platform/version");
    }
    // The application preload is checked only for plans prepared by this setup; an imported image
    // skips this check.
    if (!imported(plan) && plan.ApplicationMode == "preload" &&
        (!r.Application || r.Application->ReleaseID != plan.ApplicationReleaseID ||
         r.ApplicationVersion != plan.ApplicationVersion)) {
      throw Error("prepared image omitted or changed the confirmed application preload");
    }
    // Only nvme-direct plans compare capacity, using the receipt's Pi, Direct or SD disk size.
    if (plan.Topology == "nvme-direct" && receiptDiskBytes(r) != plan.DiskBytes) {
      throw Error("prepared NVMe capacity differs from confirmed plan");
    }
    // Both sides must have a target or neither. Targets are compared as encoded JSON text, and
    // without a target the receipt's device allowance must equal the plan's count.
    if (r.Target.has_value() != plan.Target.has_value() ||
        (r.Target && json::Encode(*r.Target) != json::Encode(*plan.Target)) ||
        (!plan.Target && r.DeviceAllowance != plan.Count)) {
      throw Error("prepared image installation policy differs from the confirmed plan");
    }
  });
  return r;
}

// A missing member, or a non-boolean such as the string "true", counts as false.
bool trueMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m && m->IsBool() && m->GetBool();
}

// The member must be a string equal to want; a missing member or one of another type does not
// match.
bool stringMember(const json::Value& v, std::string_view name, const std::string& want) {
  const json::Value* m = v.Find(name);
  return m && m->IsString() && m->GetString() == want;
}

// A verified result. The result file is created new; one left by an earlier attempt whose stage
// was not saved is replaced, since the write that is being recorded now is the one verified.
void keepResult(const provisionSetupPaths& paths, const json::Value& result) {
  // When no result file exists, it is written directly; otherwise replaceSetupFile writes a
  // temporary file and puts it in place of kFlashFile.
  if (!present(paths.result)) return op::PrivateOutput(paths.result, result);
  const std::string dir = paths.dir;
  replaceSetupFile(
      dir, kFlashFile, [&](const std::string& temporary) { op::PrivateOutput(temporary, result); });
}

void writeMedium(const Context& ctx, const provisionFlowOptions& o, provisionFlowState& state,
                 const provisionSetupPaths& paths, const provision::provisionPrepared& receipt,
                 const flashFailureRecorder& recordFailure, std::ostream& out) {
  provisionFlowPlan& plan = state.plan;
  // nvme-direct chooses the direct inspector, identity and writer; every other topology uses the
  // card path.
  const bool direct = plan.Topology == "nvme-direct";
  std::string serial;
  retaining(plan.ID, [&] {
    if (direct) {
      if (!plan.DirectMedia) throw Error("saved external NVMe identity missing");
      // The device at the saved path is inspected again and must equal the saved identity, so a
      // swapped or changed device stops the write.
      if (state.services.inspectDirectNVMe(ctx, plan.DirectMedia->Device) != *plan.DirectMedia) {
        throw Error("external NVMe changed during preparation");
      }
      // The saved serial is what the writer's result must report later.
      serial = plan.DirectMedia->Serial;
      // The media file is written once and is what the writer receives as paths.media.
      if (!present(paths.media)) op::PrivateOutput(paths.media, *plan.DirectMedia);
    } else {
      if (!plan.Media) throw Error("saved card identity missing");
      if (state.services.inspectMedia(ctx, plan.Media->Device) != *plan.Media) {
        throw Error("SD card changed during preparation");
      }
      serial = plan.Media->Serial;
      if (!present(paths.media)) op::PrivateOutput(paths.media, *plan.Media);
    }
  });
  // flash-pending is saved before the writer starts, so a stopped write resumes from this stage.
  save(state, paths, kStageFlashPending);

  json::Value result;
  try {
    const auto& writer = direct ? state.services.flashDirect : state.services.flash;
    result = writer(ctx, paths.image, paths.media, o.NonInteractive, *state.err);
  } catch (const std::exception& e) {
    try {
      // Writer diagnostics are recorded with the image digest. If recording fails too, both
      // messages are combined into one failure.
      recordFailure(paths.dir, e, receipt.ImageSHA256);
    } catch (const std::exception& recording) {
      retained(plan.ID,
               fmt::format("{}; could not retain writer diagnostics: {}",
                           failureText(e),
                           failureText(recording)));
    }
    retained(plan.ID, failureText(e));
  }
  const bool ejected = trueMember(result, "ejected");
  // All conditions must hold. For example, a direct write reporting flashed, readbackVerified and
  // safeToRemove but not ejected is refused, while the same result for an SD card is accepted. The
  // serial and imageSHA256 must match the saved identity and the receipt exactly.
  const bool confirmed = trueMember(result, "flashed") && trueMember(result, "readbackVerified") &&
                         (ejected || (!direct && trueMember(result, "safeToRemove"))) &&
                         stringMember(result, "serial", serial) &&
                         stringMember(result, "imageSHA256", receipt.ImageSHA256);
  if (!confirmed) {
    retained(plan.ID,
             "writer did not confirm the exact selected media and complete written-byte readback");
  }
  // The result is kept only after confirmation, so a result file never records an unconfirmed
  // write.
  retaining(plan.ID, [&] { keepResult(paths, result); });
  out << (ejected ? "Media written, fully verified and ejected.\n"
                  : "Media written, fully verified and safe to remove.\n");
}

// Returns the listed label for a known platform id, and the id itself otherwise.
std::string platformLabel(std::string_view id) {
  for (const contracts::ProvisioningPlatform& p : contracts::ProvisioningPlatforms()) {
    if (p.ID == id) return p.Label;
  }
  return std::string(id);
}

// Prints only for sd-runtime and nvme-provisioner; other topologies get no guidance.
void closingGuidance(const provisionFlowPlan& plan, const provision::provisionPrepared& receipt,
                     std::ostream& out) {
  if (plan.Topology == "sd-runtime") {
    if (plan.Platform == "nanopi-m5") {
      out << "This SD card stays in the NanoPi. Select SD/UFS boot; no NVMe or SPI preparation is "
             "required. First boot creates this device’s private identity.\n";
    } else {
      out << "Insert this card in the " << platformLabel(plan.Platform)
          << " and power it on. First boot creates this device’s private identity.\n";
    }
  } else if (plan.Topology == "nvme-provisioner") {
    // The monitor hint appears only when the receipt records an observer.
    if (receipt.Observer) out << "Before powering the installer, run: molv provision monitor\n";
    if (plan.Target) {
      out << "This exact-target installer is for the identified NanoPi/NVMe only. Wait for "
             "automatic shutdown and remove the SD before booting NVMe.\n";
    } else {
      out << "Boot each NanoPi from this card with its NVMe installed. Wait for automatic "
             "shutdown, remove the card, then move it to the next device. Each device generates "
             "its own identity.\n";
    }
    if (receipt.Application) {
      out << "Application " << provisionDisplay(receipt.ApplicationVersion)
          << " is included for offline first boot. Enrollment waits for Internet access.\n";
    } else if (plan.Train != "none" && !plan.Train.empty()) {
      out << "The application will download from train " << provisionDisplay(plan.Train)
          << " when first connected to the Internet.\n";
    }
  }
}

}  // namespace

// An explicit topology wins. Otherwise "sd" and "nvme" media map to their topologies, and any
// other medium gives an empty string, which differs from every non-empty plan topology.
std::string receiptTopology(const provision::provisionPrepared& r) {
  if (!r.Topology.empty()) return r.Topology;
  if (r.Medium == "sd") return "sd-runtime";
  if (r.Medium == "nvme") return "nvme-provisioner";
  return {};
}

provisionSetupPaths setupPaths(const std::string& setupDir, const provisionFlowPlan& plan) {
  provisionSetupPaths p;
  p.dir = setupDir;
  p.profile = platform::Join(setupDir, kProfileFile);
  // An imported image is used where it lies and not copied into the setup directory.
  if (imported(plan)) {
    p.image = plan.ImportedImage;
  } else {
    // Runtime topologies (sd-runtime, nvme-direct) use the runtime image name, and every other
    // topology uses the installer image name.
    const bool runtime = plan.Topology == "sd-runtime" || plan.Topology == "nvme-direct";
    p.image = platform::Join(setupDir, runtime ? kRuntimeImage : kInstallerImage);
  }
  // target stays empty without a plan target; prepareImage and checkedReceipt then rely on
  // plan.Target being unset.
  if (plan.Target) p.target = platform::Join(setupDir, kTargetFile);
  p.media = platform::Join(setupDir, kMediaFile);
  p.result = platform::Join(setupDir, kFlashFile);
  return p;
}

json::Value provisionProfileRequest(const provisionFlowPlan& plan) {
  json::Object body;
  // The profile version only rises from 2: nvme-direct makes it 3, and an application mode of
  // preload or version, or a Pi plan, makes it 4.
  body["profileVersion"] = 2;
  body["platformReleaseId"] = plan.ReleaseID;
  // An unlimited count and a missing lifetime are sent as JSON null.
  body["count"] = plan.Count.Unlimited() ? json::Value(nullptr) : json::Value(plan.Count.Value());
  body["lifetimeSeconds"] =
      plan.LifetimeSeconds ? json::Value(*plan.LifetimeSeconds) : json::Value(nullptr);
  if (plan.Topology == "sd-runtime") body["topology"] = "sd-runtime";
  // For example, an nvme-direct plan in train mode on a board that is not a Pi sends
  // profileVersion 3, topology "nvme-direct" and a top-level "train".
  if (plan.Topology == "nvme-direct") {
    body["profileVersion"] = 3;
    body["topology"] = "nvme-direct";
  }
  if (plan.ApplicationMode == "preload" || plan.ApplicationMode == "version") {
    body["profileVersion"] = 4;
    body["topology"] = plan.Topology;
    // Only with train "none" is the plan's mode sent as given, with the application version.
    // Otherwise the application object always says "preload", with the train and release id.
    if (plan.Train == "none") {
      body["application"] =
          json::Object{{"mode", plan.ApplicationMode}, {"version", plan.ApplicationVersion}};
    } else {
      body["application"] = json::Object{
          {"mode", "preload"}, {"train", plan.Train}, {"releaseId", plan.ApplicationReleaseID}};
    }
  }
  if (plan.ApplicationMode == "train") body["train"] = plan.Train;
  // Pi plans always send version 4 with the topology. The train moves into the application object,
  // and the top-level "train" is removed.
  if (provision::isPiPlan(plan.Platform, plan.Topology)) {
    body["profileVersion"] = 4;
    body["topology"] = plan.Topology;
    if (plan.ApplicationMode == "none") {
      body["application"] = json::Object{{"mode", "none"}};
    } else if (plan.ApplicationMode == "train") {
      body["application"] = json::Object{{"mode", "train"}, {"train", plan.Train}};
    }
    body.erase("train");
  }
  // Hardware sends the release id and the plan's set ids in their order.
  if (plan.Hardware) {
    json::Array sets;
    for (const std::string& id : plan.Hardware->Sets) sets.emplace_back(id);
    body["hardware"] = json::Object{{"releaseId", plan.Hardware->Release.ID}, {"sets", sets}};
  }
  return body;
}

void runProvisionStages(const Context& ctx, const provisionFlowOptions& o,
                        provisionFlowState& state, const provisionSetupPaths& paths,
                        const flashFailureRecorder& recordFailure, std::ostream& out) {
  provisionFlowPlan& plan = state.plan;
  // Stages are checked by equality in sequence, so a plan at confirmed runs both createProfile and
  // prepareImage in one call, because createProfile ends at profile-created.
  if (!imported(plan)) {
    if (plan.Stage == kStageConfirmed) createProfile(ctx, state, paths);
    if (plan.Stage == kStageProfileCreated) prepareImage(ctx, o, state, paths);
  }
  // Every run, imported or not, checks the receipt against the plan before any export or write.
  const provision::provisionPrepared receipt = checkedReceipt(ctx, plan, paths);
  // Mode "image" exports the prepared image to plan.Output; any other mode writes a medium.
  if (plan.Mode == "image") {
    retaining(plan.ID,
              [&] { provision::exportPreparedImage(ctx, paths.image, plan.Output, receipt); });
    out << "Image saved and verified: " << plan.Output << "\n";
  } else {
    writeMedium(ctx, o, state, paths, receipt, recordFailure, out);
  }
  // complete is saved before the guidance is printed, so a failure while printing cannot undo the
  // recorded completion.
  save(state, paths, kStageComplete);
  closingGuidance(plan, receipt, out);
}

}  // namespace molv::guided
