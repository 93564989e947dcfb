/*
 * Builds the plan for a guided provisioning run, asking a question for each choice the options
 * leave open. assembleProvisionPlan sets up the client and checks any setup profile, then calls
 * chooseRelease, and then chooseDestination. chooseRelease covers project, catalogue, platform,
 * burn option, release, application, count and expiry. chooseDestination covers mode, output file
 * or medium, firmware readiness and capacity. Hardware is chosen next, and the results are copied
 * into state.plan. A prepared image skips the client and release steps. A setup profile skips the
 * topology, application, count and expiry questions, and supplies the hardware and expiry itself.
 * Server replies are decoded through the JsonFields mappings.
 */
#include "guided/plan_questions.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "contracts/direct_nvme.h"
#include "contracts/provisioning_platforms.h"
#include "contracts/sd_runtime.h"
#include "guided/application.h"
#include "guided/hardware.h"
#include "operator/patterns.h"
#include "platform/file.h"
#include "provision/export.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/sd.h"

namespace molv::guided {
namespace {

// One project as listed by GET /fleets, offered in the project question.
struct fleetEntry {
  std::string ID;
  std::string Name;
};
struct fleetList {
  std::vector<fleetEntry> Fleets;
};
// One entry of GET /platform-releases: the release's ID together with its description.
struct catalogueEntry {
  std::string ID;
  provision::provisionRelease Release;
};
struct cataloguePage {
  std::vector<catalogueEntry> Releases;
};

// The unused pointer argument only selects the overload. Each overload maps JSON member names onto
// struct fields.
constexpr auto JsonFields(const fleetEntry*) {
  return json::Fields(json::Member("id", &fleetEntry::ID), json::Member("name", &fleetEntry::Name));
}
constexpr auto JsonFields(const fleetList*) {
  return json::Fields(json::Member("fleets", &fleetList::Fleets));
}
constexpr auto JsonFields(const catalogueEntry*) {
  return json::Fields(json::Member("id", &catalogueEntry::ID),
                      json::Member("release", &catalogueEntry::Release));
}
constexpr auto JsonFields(const cataloguePage*) {
  return json::Fields(json::Member("releases", &cataloguePage::Releases));
}

// Only Model is looked at. parseProvisionFlow's validation runs whenever any target field is set.
bool targetGiven(const provisionFlowOptions& o) { return !o.Target.Model.empty(); }

// Whether a catalogue entry serves the topology on the chosen platform for the count so far.
bool servesTopology(const provisionFlowOptions& o, const provision::provisionRelease& r,
                    std::string_view topology) {
  // The release's board must equal the chosen platform. Its medium must be "sd" for sd-runtime and
  // "nvme" for every other topology.
  if (r.Board != o.Platform || r.Medium != (topology == "sd-runtime" ? "sd" : "nvme")) return false;
  // An exact-target nvme-provisioner build is accepted without the guidedTopology and
  // unlimited-count checks.
  if (targetGiven(o) && topology == "nvme-provisioner") return true;
  // A finite count needs only guidedTopology. An unlimited count also needs the release's
  // provisioning capabilities to allow unlimited devices.
  return provision::guidedTopology(topology, r) &&
         (!o.Count.Unlimited() || (r.Provisioning && r.Provisioning->UnlimitedDevices));
}

// The returned pointer points into the caller's vector, so it must not outlive platforms.
const contracts::ProvisioningPlatform* findPlatform(
    const std::vector<contracts::ProvisioningPlatform>& platforms, std::string_view id) {
  for (const contracts::ProvisioningPlatform& p : platforms) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// A capacity answer: not a number is 0, beyond the range the largest value.
std::int64_t capacityAnswer(const std::string& text) {
  // "500107862016" gives that number, "12GB" and "" give 0, and "99999999999999999999" gives the
  // int64 maximum. A leading minus is accepted by from_chars.
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return n;
}

// Takes the last dot after the last slash or backslash: "a.img" gives ".img", "x.tar.molv" gives
// ".molv", and "dir.v1/plan" gives "".
std::string extensionOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

template <typename M>
std::string mediaLabel(const M& m) {
  // Bytes print as decimal gigabytes, so 500107862016 shows as "500.11 GB".
  return fmt::format("{} · {:.2f} GB · {} · serial {}",
                     m.Product,
                     static_cast<double>(m.Bytes) / 1e9,
                     m.Device,
                     m.Serial);
}

// The answer is the device path. The labels only help the user tell the media apart, and no
// default is offered.
template <typename M>
std::string chooseDevice(const provisionQuestions& q, std::string_view label,
                         const std::vector<M>& found) {
  std::vector<std::string> values, labels;
  for (const M& m : found) {
    values.push_back(m.Device);
    labels.push_back(mediaLabel(m));
  }
  return q.choose(label, values, labels, "");
}

// Every burn option of the platform is listed, but only implemented options with at least one
// serving release count as available. Without interaction, none available is an error and exactly
// one is taken without asking. Two or more still go to q.choose.
void chooseTopology(const provisionFlowOptions& o, const provisionQuestions& q,
                    const contracts::ProvisioningPlatform& platform, const cataloguePage& page,
                    std::string& topology) {
  std::vector<std::string> values, labels, available;
  for (const contracts::ProvisioningBurnOption& b : platform.BurnOptions) {
    bool served = false;
    // A burn option is served if any catalogue entry serves it.
    for (const catalogueEntry& e : page.Releases)
      served = served || servesTopology(o, e.Release, b.ID);
    values.push_back(b.ID);
    if (!b.Implemented) {
      labels.push_back(b.Label + " (image support pending)");
    } else if (!served) {
      labels.push_back(b.Label + " (no compatible image published yet)");
    } else {
      labels.push_back(b.Label);
      available.push_back(b.ID);
    }
  }
  if (!q.interactive) {
    if (available.empty()) {
      throw Error(
          "no compatible guided-provisioning image is available for this platform; image adapter "
          "support and a signed publication are required");
    }
    if (available.size() == 1) {
      topology = available.front();
      return;
    }
  }
  // The default is the first available option, otherwise the first listed, otherwise empty.
  const std::string def = !available.empty() ? available.front()
                          : !values.empty()  ? values.front()
                                             : std::string();
  topology = q.choose("Burn option", values, labels, def);
}

// Steps 2 to 12: project, catalogue, platform, burn option, release, application, count, expiry.
void chooseRelease(const Context& ctx, provisionFlowOptions& o, const provisionQuestions& q,
                   std::ostream& out, provisionFlowState& state,
                   const provision::ProvisioningProfile* setup) {
  const provisionFlowServices& services = state.services;
  // The project is asked only when it was neither given nor supplied by a setup profile.
  if (!setup && o.Project.empty()) {
    fleetList fleets;
    flowRequest(services, ctx, state.client, "GET", "/fleets", &fleets);
    std::vector<std::string> ids, labels;
    for (const fleetEntry& f : fleets.Fleets) {
      ids.push_back(f.ID);
      labels.push_back(f.Name + " (" + f.ID + ")");
    }
    o.Project = q.choose("Project", ids, labels, "");
  }
  // The ID is checked against the pattern before it becomes part of the request path below.
  if (!op::resourceIDPattern().Match(o.Project)) throw Error("invalid project");
  // The reply is discarded. The request only has to succeed for the project to count as reachable.
  flowRequest<std::nullptr_t>(services, ctx, state.client, "GET", "/fleets/" + o.Project);
  cataloguePage page;
  // The catalogue is fetched once, and both the burn-option labels and the release choice use it.
  flowRequest(services, ctx, state.client, "GET", "/platform-releases", &page);

  const std::vector<contracts::ProvisioningPlatform> platforms = contracts::ProvisioningPlatforms();
  if (o.Platform.empty()) {
    std::vector<std::string> ids, labels;
    for (const contracts::ProvisioningPlatform& p : platforms) {
      ids.push_back(p.ID);
      labels.push_back(p.Label);
    }
    o.Platform = q.choose("Device platform", ids, labels, ids.empty() ? "" : ids.front());
  }
  const contracts::ProvisioningPlatform* platform = findPlatform(platforms, o.Platform);
  // A --platform value outside the supported list fails here.
  if (!platform) throw Error("choose a supported device platform");

  if (!setup) {
    // A topology given on the command line skips the chooser but is still checked against the
    // platform just below.
    if (!o.given("topology")) chooseTopology(o, q, *platform, page, o.Topology);
    const auto [option, found] = standardProvisioningOption(o.Platform, o.Topology);
    if (!found) {
      throw Error(fmt::format(
          "{} is not a burn option for {}; choose a supported SD-based option for NanoPi or the "
          "appropriate Pi storage path",
          o.Topology,
          platform->Label));
    }
    if (!option.Implemented) {
      throw Error(fmt::format(
          "{} for {} is planned, but its OS image adapter is not implemented yet; no setup was "
          "created or media accessed",
          option.Label,
          platform->Label));
    }
    out << option.Description << "\n";
  }

  // The first compatible entry wins for "latest", so the catalogue's order decides what "latest"
  // means. Otherwise the request must match an entry's ID or its version.
  const catalogueEntry* chosen = nullptr;
  bool compatible = false;
  for (const catalogueEntry& e : page.Releases) {
    if (!servesTopology(o, e.Release, o.Topology)) continue;
    compatible = true;
    if (o.Release == "latest" || e.ID == o.Release || e.Release.Version == o.Release) {
      chosen = &e;
      break;
    }
  }
  // Two distinct failures: nothing in the catalogue serves this platform and topology at all, or
  // entries serve it but none matches the requested release.
  if (!compatible) {
    throw Error(
        "no compatible guided-provisioning image is published for that platform/topology; "
        "publish an image with the current installer capability");
  }
  if (!chosen) {
    throw Error(
        "the requested OS release is not in the compatible catalog page; select its exact "
        "available version");
  }
  // The release is recorded for setup profiles too. Returning right after skips the application,
  // count and expiry questions.
  state.plan.ReleaseID = chosen->ID;
  state.plan.ReleaseVersion = chosen->Release.Version;
  if (setup) return;

  const auto& caps = chosen->Release.Provisioning;
  // Preloading needs the release to declare the sd-application-tail-v1 preload. The topology must
  // also be nvme-provisioner or sd-runtime, unless the release's target selection is
  // pi-runtime-v1.
  const bool preloadAllowed = caps && caps->ApplicationPreload == "sd-application-tail-v1" &&
                              (o.Topology == "nvme-provisioner" || o.Topology == "sd-runtime" ||
                               caps->TargetSelection == "pi-runtime-v1");
  selectProvisionApplication(
      o,
      q,
      [&](std::string_view method, std::string_view path, const replyReader& reply) {
        // Application lookups go out with no request body, and the reply reader decodes each
        // answer.
        services.request(ctx, state.client, method, path, nullptr, reply);
      },
      preloadAllowed);
  // The current count text, "unlimited" by default, is offered as the answer.
  if (q.interactive && !o.given("count")) {
    o.Count.Set(
        q.text("How many devices will use this setup? (unlimited or 1–1000)", o.Count.String()));
  }
  // The values are seconds: 86400 is 24 hours, 604800 is 7 days and 7776000 is 90 days. Any answer
  // other than "never" is marked as given, so assembleProvisionPlan copies it into
  // LifetimeSeconds; "never" leaves it unset.
  if (q.interactive && !o.given("ttl") && !o.given("no-expiry")) {
    const std::string expiry =
        q.choose("Enrollment key expiry",
                 {"never", "86400", "604800", "7776000"},
                 {"Never expires (for shipping/storage)", "24 hours", "7 days", "90 days"},
                 "never");
    if (expiry != "never") {
      o.TTL = std::stoll(expiry);
      o.set.insert("ttl");
    }
  }
}

// Steps 14 to 20: what the setup does, the file or the medium, and the capacity.
void chooseDestination(const Context& ctx, provisionFlowOptions& o, const provisionQuestions& q,
                       provisionFlowState& state) {
  provisionFlowPlan& plan = state.plan;
  const provisionFlowServices& services = state.services;
  const bool direct = o.Topology == "nvme-direct";
  if (o.Mode.empty()) {
    // Flash is offered, and becomes the default, only when the writer service for this topology
    // exists. Saving a file is always offered.
    const bool writer = direct ? services.directWriter : services.mediaWriter;
    std::vector<std::string> values, labels;
    if (writer) {
      values.emplace_back("flash");
      labels.emplace_back(direct ? "Write the external NVMe now" : "Write an SD card now");
    }
    values.emplace_back("image");
    labels.emplace_back(direct ? "Save an NVMe write plan" : "Save an image file for later");
    o.Mode = q.choose("What should this setup do?", values, labels, values.front());
  }
  if (o.Mode == "image") {
    if (o.Output.empty()) {
      // Example default names: nanopi-m5 with sd-runtime gives "molvex-nanopi-m5-sd-runtime.molv",
      // and nvme-provisioner gives an ".img" name.
      const bool plain = o.Topology == "sd-runtime";
      const std::string label = plain    ? "Standalone SD write plan filename"
                                : direct ? "NVMe write plan filename"
                                         : "Image filename";
      const std::string extension = plain || direct ? ".molv" : ".img";
      o.Output = q.text(label, "molvex-" + o.Platform + "-" + o.Topology + extension);
    }
    // The path is made absolute before the destination check, so the check and the later write see
    // the same path.
    o.Output = platform::Absolute(o.Output);
    provision::checkExportDestination(o.Output);
  } else if (direct) {
    if (o.Device.empty()) {
      o.Device = chooseDevice(q, "External NVMe to erase", services.listDirectNVMe(ctx));
    }
    // For direct NVMe, the inspected drive's size becomes the plan's capacity when flashing.
    media::ProvisionNVMeMedia drive = services.inspectDirectNVMe(ctx, o.Device);
    drive.Validate();
    plan.DiskBytes = drive.Bytes;
    plan.DirectMedia = std::move(drive);
  } else {
    if (o.Device.empty()) {
      o.Device = chooseDevice(q, "SD card to erase", services.listMedia(ctx));
    }
    media::ProvisionMedia card = services.inspectMedia(ctx, o.Device);
    media::admitProvisionMedia(card);
    plan.Media = std::move(card);
  }

  if (o.Topology == "sd-runtime") {
    if (targetGiven(o)) throw Error("standalone SD cannot select an NVMe target");
    // Capacity comes from the inspected card when flashing, else from --disk-bytes, else from a
    // question. Unreadable answers turn into 0 via capacityAnswer.
    plan.DiskBytes = plan.Media ? plan.Media->Bytes : o.DiskBytes;
    if (plan.DiskBytes == 0) {
      plan.DiskBytes = capacityAnswer(q.text("Exact target SD capacity in bytes", ""));
    }
    // A temporary SDPlan is built only so its Validate can judge these sizes before any media or
    // file is touched.
    provisionmedia::SDPlan{.SchemaVersion = 1,
                           .Format = std::string(provisionmedia::kSDPlanFormat),
                           .DiskBytes = plan.DiskBytes,
                           .ImageBytes = contracts::SDRuntime().ImageBytes(),
                           .ApplicationBytes = 0}
        .Validate();
    // A saved standalone SD plan must end in .molv, and this applies whether the name was typed or
    // given.
    if (o.Mode == "image" && extensionOf(o.Output) != ".molv") {
      throw Error("standalone SD saves an exact-capacity .molv write plan");
    }
  } else if (direct) {
    if (targetGiven(o)) throw Error("direct NVMe does not use the SD install-target selector");
    // Without --boot-firmware-ready, a non-interactive run fails. An interactive run continues
    // only if the user types exactly "prepared".
    if (!o.FirmwareReady) {
      if (!q.interactive) {
        throw Error(fmt::format(
            "direct SSD requires --boot-firmware-ready after preparing {} boot firmware for its "
            "selected storage path",
            o.Platform));
      }
      if (q.text("Board boot firmware must support the selected storage path (Pi 4 USB, Pi 5 "
                 "PCIe). Type prepared to confirm",
                 "") != "prepared") {
        throw Error("prepare board boot firmware separately before direct NVMe");
      }
    }
    plan.FirmwareReady = true;
    // In image mode there is no drive to measure, so capacity comes from --disk-bytes or a
    // question. Flash mode keeps the inspected drive's size.
    if (o.Mode == "image") {
      plan.DiskBytes = o.DiskBytes != 0
                           ? o.DiskBytes
                           : capacityAnswer(q.text("Exact target NVMe capacity in bytes", ""));
      if (extensionOf(o.Output) != ".molv") {
        throw Error("direct NVMe saves a capacity-bound .molv write plan; use that extension");
      }
    }
    // As with the SD plan, this is built only to validate the capacity against the direct image
    // size.
    provisionmedia::DirectPlan{.SchemaVersion = 1,
                               .Format = std::string(provisionmedia::kDirectPlanFormat),
                               .DiskBytes = plan.DiskBytes,
                               .ImageBytes = contracts::DirectNVMe().ImageBytes()}
        .Validate();
  }
}

}  // namespace

void assembleProvisionPlan(const Context& ctx, provisionFlowOptions& o, const provisionQuestions& q,
                           std::ostream& out, provisionFlowState& state,
                           const provision::ProvisioningProfile* setup,
                           const provision::provisionPrepared* image) {
  provisionFlowPlan& plan = state.plan;
  // A prepared image needs no client set up by this code and no release choice, so both steps are
  // skipped.
  if (!image) {
    provisionFlowClient(ctx, o, setup, q, state);
    // The setup profile can only be checked after the client exists.
    if (setup) setup->validate(state.client);
    chooseRelease(ctx, o, q, out, state, setup);
  }
  // The count must be exactly 1 here, because an exact target names a single drive.
  if (targetGiven(o) && o.Count.Value() != 1) {
    throw Error(
        "an exact-target installer is for one device; use a current guided image for reusable "
        "batches");
  }
  chooseDestination(ctx, o, q, state);
  // A setup profile fixes the hardware. Otherwise it is chosen, or asked for, now.
  if (setup) {
    plan.Hardware = setup->Hardware;
  } else {
    plan.Hardware = chooseProvisionHardware(ctx, q, state.client, o, state.services);
  }

  plan.Version = 1;
  plan.Origin = state.client.profile.URL;
  plan.Team = state.client.profile.Team;
  plan.Project = o.Project;
  plan.Platform = o.Platform;
  plan.Topology = o.Topology;
  plan.Train = o.Train;
  plan.ApplicationMode = o.ApplicationMode;
  plan.ApplicationVersion = o.ApplicationVersion;
  plan.ApplicationReleaseID = o.ApplicationReleaseID;
  plan.Mode = o.Mode;
  plan.Output = o.Output;
  // For a prepared image, count, lifetime and target are left out of the plan.
  if (!image) {
    plan.Count = o.Count;
    if (o.given("ttl")) plan.LifetimeSeconds = o.TTL;
    if (targetGiven(o)) plan.Target = o.Target;
  }
  // A setup profile's expiry replaces any lifetime from the options, so a --ttl is dropped here.
  if (setup) {
    plan.LifetimeSeconds.reset();
    plan.ExpiresAt = setup->ExpiresAt;
    if (setup->DownloadAuthorization) {
      plan.DownloadExpiresAt = setup->DownloadAuthorization->ExpiresAt;
    }
    if (setup->ExpiresAt) out << "Using the expiry already selected in the setup profile.\n";
  }
}

}  // namespace molv::guided
