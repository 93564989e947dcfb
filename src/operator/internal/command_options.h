#pragma once

#include <cstdint>
#include <string>

#include "core/flags.h"
#include "operator/provision_allowance.h"

namespace molv::op {

// The one option set of the management commands: every command accepts every option and reads
// only those it needs.
struct commandOptions {
  commandOptions() = default;
  commandOptions(const commandOptions&) = delete;
  commandOptions& operator=(const commandOptions&) = delete;

  std::string profile, config, url, team, project, output;
  bool json = false;
  std::string name, id, device;
  bool yes = false;
  std::string train, release, version, manifest, repository, revision, runURL, sourceImage,
      managedImage, tokenFile, webURL;
  bool noBrowser = false;
  std::string boards, media, scopes;
  std::int64_t ttl = 0;
  bool noExpiry = false;
  deviceAllowance count{1};
  deviceAllowanceOption countOption{count};
  std::string cursor;
  std::int64_t expectedRevision = 0, expectedGeneration = 0;
  std::string platformReleases;
};

// Defines every option of o, with its default and usage text, on set.
void defineOptions(flags::FlagSet& set, commandOptions& o);

}  // namespace molv::op
