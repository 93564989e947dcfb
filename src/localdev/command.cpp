/*
 * Runs the `molv dev` subcommands. keygen writes a new developer key and prints its public part.
 * status and sync first open a target, either from a private target file or through a LAN lookup
 * with a resolved management profile, under a single deadline. sync reads a sync configuration and
 * calls Target::Sync with a fresh temporary folder. status sends one status request and prints
 * either the raw reply or a summary.
 */
#include "localdev/command.h"

#include <chrono>

#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "crypto/random.h"
#include "localdev/lan.h"
#include "localdev/status.h"
#include "localdev/sync.h"
#include "localdev/target.h"
#include "operator/profile.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "privatefile/temp_folder.h"

namespace molv::localdev {

namespace {

// One deadline covers opening the target and the whole status or sync call.
constexpr auto kDeadline = std::chrono::minutes(15);

struct devOptions {
  std::string target, key, sync, host, device, profile, config, project;
  bool json = false;
  bool summary = false;
};

// The --json, --verbose and --summary flags are defined only for status; --verbose writes the same
// field as --json.
void defineOptions(flags::FlagSet& set, devOptions& o, bool status) {
  set.String(&o.target, "target", "", "Private LAN target JSON (strict pinned SSH)");
  set.String(&o.key, "key", "", "New developer key JSON");
  set.String(&o.sync, "sync", "", "Versioned service/file mappings JSON");
  set.String(&o.host, "host", "", "Device LAN IP address or hostname");
  set.String(&o.device, "device", "", "Enrolled device identity");
  set.String(&o.profile, "profile", "", "Saved Molvex login profile");
  set.String(&o.config, "config", "", "Private management profile file");
  set.String(&o.project, "project", "", "Molvex project/fleet");
  if (!status) return;
  set.Bool(&o.json, "json", false, "Print the full device status JSON (includes signed manifests)");
  set.Bool(&o.json, "verbose", false, "Alias for --json");
  set.Bool(&o.summary, "summary", false, "Require compact output (default; useful for automation)");
}

Target openTarget(const Context& ctx, const devOptions& o) {
  // A target file excludes --host and --device; the two ways of reaching a device cannot be mixed.
  if (!o.target.empty() && (!o.host.empty() || !o.device.empty())) {
    throw Error("choose authenticated LAN or prototype target transport");
  }
  if (!o.target.empty()) {
    Target target;
    // The target file path is made absolute before it is read.
    ReadPrivate(platform::Absolute(o.target), target);
    return target;
  }
  // Without a target file, the device is found through a management profile; --project overrides
  // the profile's project.
  op::Profile profile = op::Resolve(o.config, o.profile);
  if (!o.project.empty()) profile.Project = o.project;
  return NewLAN(ctx, o.device, o.host, profile);
}

}  // namespace

void Command(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  if (words.empty()) {
    throw Error(
        "usage: molv dev status|sync --device ID --host LAN_HOST [--project PROJECT]"
        " [--profile PROFILE]");
  }
  // The word decides which flags exist, so it is read before parsing the rest.
  const std::string& word = words[0];
  devOptions o;
  flags::FlagSet set("dev " + word, err);
  defineOptions(set, o, word == "status");
  set.Parse(words.subspan(1));
  // Positional arguments after the flags are refused.
  if (!set.Args().empty()) throw Error("unexpected local development argument");
  if (o.json && o.summary) throw Error("choose either --summary or --json");

  // keygen returns before any context or target is created, so it needs no device or profile.
  if (word == "keygen") {
    if (o.key.empty()) throw Error("--key required");
    const Key key = Keygen(o.key);
    return platform::WriteStream(out, key.Public + "\n");
  }

  // No interrupt handler but sync's: an interrupt ends the process.
  const Context ctx = Context::WithTimeout(Context::Background(), kDeadline);
  // The target is opened before the word is checked further, so an unknown word fails only after
  // opening it.
  const Target target = openTarget(ctx, o);
  if (word == "sync") {
    if (o.sync.empty()) throw Error("--sync required");
    const SyncConfig config = readSyncConfig(o.sync);
    // An interrupt ends the run through its context, so that the objects built so far go with
    // the temporary folder.
    const platform::InterruptScope interrupt(ctx);
    // A random suffix makes the folder name unique per run; the folder is released when temp goes
    // out of scope, including after an interrupt.
    const privatefile::TempFolder temp(platform::TempDir(),
                                       "molvex-local-sync-" + crypto::RandomHex(16));
    target.Sync(ctx, config.Version, config.Services, temp.Path());
    return platform::WriteStream(out,
                                 "Local deployment confirmed. Stopping development tools leaves it"
                                 " on the device; restore managed mode in Molvex to resume"
                                 " updates.\n");
  }
  if (word == "status") {
    devwire::Request request;
    request.Version = 1;
    request.Operation = devwire::kOperationStatus;
    const std::string reply = target.Call(ctx, request);
    if (o.json) return platform::WriteStream(out, reply + "\n");
    // printStatus is told whether the target is a LAN target.
    return printStatus(out, reply, target.LAN != nullptr);
  }
  throw Error("unknown local development command");
}

}  // namespace molv::localdev
