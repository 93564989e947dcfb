/*
 * Turns the words after "provision" into a provisionFlowOptions and rejects combinations that the
 * options alone rule out. parseProvisionFlow resets the struct and binds every field to a flag
 * through defineFlowOptions. It parses, records the name of each flag written on the command line,
 * then runs its checks in a fixed order, so the first rule broken is the one thrown. --output and
 * --device settle Mode before Mode itself is checked. Two name tables bound what --image and
 * --resume may be combined with, and both tables match against the recorded flag names.
 */
#include "guided/options.h"

#include <algorithm>
#include <array>

#include "core/encoding.h"
#include "core/flags.h"
#include "guided/application.h"

namespace molv::guided {
namespace {

// The usage callback prints this ahead of the parser's option list, and options_test compares it
// character for character, so any edit here must be made there as well.
constexpr std::string_view kUsage =
    "Usage: molv provision [options]\n"
    "\n"
    "  molv provision\n"
    "  molv provision --setup molvex-provisioning.json\n"
    "  molv provision --topology nvme-provisioner --team TEAM --project PROJECT --platform "
    "nanopi-m5 --train latest --count 25 --device /dev/diskN --non-interactive --yes\n"
    "  molv provision --topology nvme-provisioner --output installer.img\n"
    "  molv provision --resume SETUP_ID\n"
    "\n"
    "Choose a project and device platform, then its burn option, application assignment and "
    "image delivery. The CLI downloads,\n"
    "configures, writes and verifies the image, or saves it for later.\n"
    "\n"
    "Options:\n";

// What a prepared image already settles.
constexpr std::array<std::string_view, 16> kImageKeeps = {"team",
                                                          "project",
                                                          "platform",
                                                          "topology",
                                                          "release",
                                                          "train",
                                                          "application",
                                                          "app-version",
                                                          "delivery",
                                                          "count",
                                                          "ttl",
                                                          "no-expiry",
                                                          "target-device",
                                                          "target-model",
                                                          "target-serial",
                                                          "target-bytes"};
// All that a resumed setup still takes.
constexpr std::array<std::string_view, 8> kResumeTakes = {
    "resume", "config", "profile", "work-dir", "cache", "yes", "non-interactive", "no-browser"};

// The flag names given here are the strings that given(), kImageKeeps and kResumeTakes look up, so
// renaming one silently lets it past those checks. Definition order does not decide printed order:
// the usage test expects the list to open with -app-version and close with -yes.
void defineFlowOptions(flags::FlagSet& set, provisionFlowOptions& o,
                       op::deviceAllowanceOption& count) {
  set.String(&o.ApplicationMode,
             "application",
             "",
             "Assignment: train, version or none (preload also selects a fixed version with "
             "preloading)");
  set.String(&o.Delivery,
             "delivery",
             "",
             "Application image: preload or download after cloud connectivity");
  set.String(&o.ApplicationVersion, "app-version", "", "Published application version to assign");
  set.String(&o.Config, "config", "", "Saved CLI configuration");
  set.String(&o.Profile, "profile", "", "Saved CLI profile");
  set.String(&o.URL, "url", "", "Management API origin");
  set.String(&o.Team, "team", "", "Team");
  set.String(&o.Project, "project", "", "Project");
  set.String(&o.Platform,
             "platform",
             "",
             "nanopi-m5, raspberry-pi-3-b-plus, raspberry-pi-zero-2-w, raspberry-pi-4 or "
             "raspberry-pi-5");
  set.String(
      &o.Hardware, "hardware", "", "Optional project hardware set IDs (comma separated), or none");
  set.String(&o.Topology, "topology", "", "sd-runtime, nvme-provisioner or nvme-direct");
  // The default matches the struct's own. Writing --release latest still records "release" as
  // given, which is enough to trip the --image and --resume checks.
  set.String(&o.Release,
             "release",
             "latest",
             "Override the latest compatible OS with a release ID or version");
  set.String(&o.Train, "train", "", "Application train, or none");
  set.String(&o.Setup, "setup", "", "Downloaded provisioning profile");
  set.String(&o.Image, "image", "", "Previously prepared .img or .molv to flash");
  set.String(&o.Output, "output", "", "Save a private SD .img or NVMe .molv write plan");
  set.String(&o.Mode, "mode", "", "flash or image");
  set.String(&o.Device, "device", "", "Exact removable SD card or external NVMe");
  set.String(&o.WorkDir, "work-dir", "", "Private provisioning state directory");
  set.String(&o.Cache, "cache", "", "Shared base cache directory");
  set.String(&o.Resume, "resume", "", "Resume a setup ID");
  set.String(&o.Target.Device, "target-device", "", "Advanced: exact NVMe path");
  set.String(&o.Target.Model, "target-model", "", "Advanced: exact NVMe model");
  set.String(&o.Target.Serial, "target-serial", "", "Advanced: exact NVMe serial");
  // This flag and --boot-firmware-ready are absent from kImageKeeps, so they may accompany
  // --image.
  set.Int64(&o.DiskBytes,
            "disk-bytes",
            0,
            "Standalone SD or direct NVMe: exact media capacity for a saved write plan");
  set.Bool(&o.FirmwareReady,
           "boot-firmware-ready",
           false,
           "Direct SSD: board firmware is prepared for the selected USB or PCIe boot path");
  // The option object parses the text, accepting "unlimited" or a number. On 0 or 1001 the parser
  // itself fails with "device count must be unlimited or 1–1000", before any rule below runs.
  set.Var(count, "count", "Devices to provision: unlimited (default) or 1–1000");
  set.Int64(&o.TTL, "ttl", 0, "Enrollment expiry in seconds; default never expires");
  set.Bool(&o.NoExpiry, "no-expiry", false, "No calendar expiry (default)");
  set.Bool(&o.Yes, "yes", false, "Confirm the displayed destructive plan");
  set.Bool(&o.NonInteractive, "non-interactive", false, "Never prompt; missing choices fail");
  set.Bool(&o.NoBrowser, "no-browser", false, "Print the sign-in URL instead of opening a browser");
  set.Int64(&o.Target.Bytes, "target-bytes", 0, "Advanced: exact NVMe size");
}

// Sixteen hexadecimal digits of either case.
bool setupIDText(std::string_view id) {
  // "0123456789ABCDEF" passes, "0123" fails on length, and "0123456789abcdeg" fails on the 'g'.
  return id.size() == 16 &&
         id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

void parseProvisionFlow(std::span<const std::string> words, std::ostream& usage,
                        provisionFlowOptions& o) {
  // Resetting clears values and recorded names left in o by an earlier parse, and returns Release
  // to "latest".
  o = provisionFlowOptions{};
  // The option writes parsed counts into o.Count (after --count 1000 the test reads Value() 1000).
  // It must stay alive until Parse returns.
  op::deviceAllowanceOption count(o.Count);
  flags::FlagSet set("molv provision", usage);
  defineFlowOptions(set, o, count);
  // The callback runs on --help, after which Parse throws flags::HelpRequested, so usage holds
  // kUsage followed by the defaults.
  set.SetUsage([&] {
    usage << kUsage;
    set.PrintDefaults();
  });
  // Unknown flags fail here with the parser's own message, before any rule below.
  set.Parse(words);
  // Leftovers such as "now" in "--yes now", or anything after "--", count as positional words, and
  // none are accepted.
  if (!set.Args().empty()) throw Error("unexpected provisioning arguments");
  // Visit reaches only the flags that were written, so with no words the set stays empty. A flag
  // written with its default value is still recorded.
  set.Visit([&](const flags::Option& option) { o.set.insert(option.Name()); });

  // Unlimited skips the range check. Any finite count must lie between 1 and 1000.
  if (!o.Count.Unlimited() && (o.Count.Value() < 1 || o.Count.Value() > 1000)) {
    throw Error("--count must be unlimited or between 1 and 1000");
  }
  // Checked only when written, because the default 0 means no lifetime was asked for. The bounds
  // are 60 and 7776000 seconds inclusive; 7776000 is the value plan_questions labels "90 days".
  if (o.given("ttl") && (o.TTL < 60 || o.TTL > 7776000)) {
    throw Error("--ttl must be 60–7776000 seconds");
  }
  // --no-expiry by itself passes; only its pairing with an explicit --ttl is refused.
  if (o.NoExpiry && o.given("ttl")) throw Error("choose --ttl or --no-expiry");
  // The --device conflict is tested first, so --output with --device and --mode flash reports the
  // choose-one message rather than the mode conflict.
  if (!o.Output.empty()) {
    if (!o.Device.empty()) {
      throw Error("choose --output to save the prepared artifact or --device to flash media");
    }
    if (!o.Mode.empty() && o.Mode != "image") throw Error("--output conflicts with flash mode");
    o.Mode = "image";
  }
  // When --output is absent, --device forces flash mode in the same way --output forces image
  // mode.
  if (!o.Device.empty()) {
    if (!o.Mode.empty() && o.Mode != "flash") throw Error("--device conflicts with image mode");
    o.Mode = "flash";
  }
  // The comparison is case-sensitive, so "Flash" is rejected.
  if (!o.Mode.empty() && o.Mode != "flash" && o.Mode != "image") {
    throw Error("--mode must be flash or image");
  }
  if (!o.Topology.empty() && o.Topology != "sd-runtime" && o.Topology != "nvme-provisioner" &&
      o.Topology != "nvme-direct") {
    throw Error("--topology must be sd-runtime, nvme-provisioner or nvme-direct");
  }
  // This runs after the mode and topology checks, so their errors take precedence over any error
  // it throws.
  normalizeApplicationOptions(o);
  // This test comes after the count check, so an out-of-range --count is reported even when
  // --setup and --image are both given.
  if (!o.Setup.empty() && !o.Image.empty()) {
    throw Error("choose a setup profile or a prepared image");
  }
  // A prepared image can only be flashed. Mode may still be empty here, or flash if --device was
  // given.
  if (!o.Image.empty()) {
    if (!o.Output.empty() || o.Mode == "image") {
      throw Error("--image selects an existing image for flashing");
    }
    // Any setup-shaping flag rejects the combination once it is written, even with a default value
    // such as --release latest or --target-bytes 0.
    if (std::any_of(kImageKeeps.begin(), kImageKeeps.end(), [&](std::string_view name) {
          return o.given(name);
        })) {
      throw Error(
          "a prepared image keeps its existing device configuration; do not supply setup "
          "overrides with --image");
    }
  }
  provision::ProvisionTarget& t = o.Target;
  // Setting any target field switches target mode on and fills in a default device path before
  // validation. A serial alone then fails with "exact installation target identity required",
  // while model, serial and bytes together pass.
  if (!t.Model.empty() || !t.Serial.empty() || !t.Device.empty() || t.Bytes != 0) {
    if (t.Device.empty()) t.Device = "/dev/nvme0n1";
    t.validate();
  }
  // The ID format is checked before the flags. After that, every recorded name outside
  // kResumeTakes fails, including --release latest.
  if (!o.Resume.empty()) {
    if (!setupIDText(o.Resume)) throw Error("invalid setup ID");
    for (const std::string& name : o.set) {
      if (std::find(kResumeTakes.begin(), kResumeTakes.end(), name) == kResumeTakes.end()) {
        throw Error("a resumed setup keeps its original project, image, topology and media");
      }
    }
  }
}

}  // namespace molv::guided
