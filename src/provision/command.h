#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/context.h"
#include "core/flags.h"
#include "operator/client.h"
#include "operator/provision_allowance.h"

namespace molv::provision {

// The one option set of the provisioning subcommands: every subcommand accepts every option and
// reads only those it needs.
struct provisionOptions {
  provisionOptions() = default;
  provisionOptions(const provisionOptions&) = delete;
  provisionOptions& operator=(const provisionOptions&) = delete;

  std::string topology;
  std::int64_t diskBytes = 0;
  bool bootFirmwareReady = false;
  std::string config, profile, team, project, id, train;
  op::deviceAllowance count{1};
  op::deviceAllowanceOption countOption{count};
  std::int64_t ttl = 0;
  bool noExpiry = false;
  std::string output, provisioningProfile, installTarget, cache, device, model, serial;
  std::int64_t bytes = 0;
  std::string media, image;
  bool yes = false;
};

// Defines every option of o, with its default and usage text, on set.
void defineOptions(flags::FlagSet& set, provisionOptions& o);

// What a provisioning subcommand's handler gets: the command's context (cancelled by Ctrl+C, with
// its deadline), the parsed options and the two streams. client is the management client for the
// subcommands that need a profile and nullptr for those that run before it is resolved.
struct provisionRun {
  const Context& ctx;
  const provisionOptions& o;
  const flags::FlagSet& set;
  const op::Client* client;
  std::ostream& out;
  std::ostream& err;
};

// The management client of a provisioning run: the profile that --config and --profile resolve,
// with --team and --project applied.
op::Client provisionClient(const provisionOptions& o);

// molv provision target, create and prepare. Results go to out; progress and notices to err.
void targetCommand(const provisionRun& r);
void createCommand(const provisionRun& r);
void prepareCommand(const provisionRun& r);

}  // namespace molv::provision
