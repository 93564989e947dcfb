#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "operator/provision_allowance.h"
#include "provision/export.h"

namespace molv::guided {

// The options of one guided run. Values are kept as given; set names every option written on the
// command line, also one given its default, so the run can tell a given choice from an open one.
struct provisionFlowOptions {
  std::string Hardware;
  std::string ApplicationMode;
  std::string ApplicationVersion;
  std::string ApplicationReleaseID;
  std::string Delivery;
  std::int64_t DiskBytes = 0;
  bool FirmwareReady = false;
  std::string Config;
  std::string Profile;
  std::string URL;
  std::string Team;
  std::string Project;
  std::string Platform;
  std::string Topology;
  std::string Release = "latest";
  std::string Train;
  std::string Setup;
  std::string Image;
  std::string Output;
  std::string Mode;
  std::string Device;
  std::string WorkDir;
  std::string Cache;
  std::string Resume;
  op::deviceAllowance Count{op::deviceAllowance::kUnlimited};
  std::int64_t TTL = 0;
  bool Yes = false;
  bool NonInteractive = false;
  bool NoBrowser = false;
  bool NoExpiry = false;
  provision::ProvisionTarget Target;
  std::set<std::string, std::less<>> set;

  bool given(std::string_view name) const { return set.contains(name); }
};

// Parses the words after "provision" into o and applies every rule the options alone decide.
// Usage and parser messages go to usage. Throws the first failure; flags::HelpRequested after a
// help request.
void parseProvisionFlow(std::span<const std::string> words, std::ostream& usage,
                        provisionFlowOptions& o);

}  // namespace molv::guided
