#pragma once

// Package-internal: the shell command's choices before any session is opened, for its tests.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "operator/profile.h"

namespace molv::remoteclient {

// What the command line asks for, after the transport has been chosen.
struct shellPlan {
  std::string profile, config;
  std::string url, team, project, device;
  std::string container, host, usbInterface;
  // "relay", "direct" or "usb".
  std::string transport;
  std::int64_t duration = 0;
  std::int64_t maxBytes = 0;
  // Filled from the environment or the profile.
  std::string token;

  // "host" or "container".
  std::string target() const { return container.empty() ? "host" : "container"; }
};

// Parses the words after "ssh" or "shell" and chooses the transport; nullopt when help was asked
// for (the usage has then been written to err). Reads no profile.
std::optional<shellPlan> parseShell(std::span<const std::string> words, std::ostream& err);

// Fills the gaps of the plan from the resolved profile; the token is MOLVEX_TOKEN when it is set
// and not empty, else the profile's.
void fillShell(shellPlan& plan, const op::Profile& profile);

}  // namespace molv::remoteclient
