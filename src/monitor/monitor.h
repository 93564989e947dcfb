#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "monitor/status.h"
#include "monitor/udp.h"

// molv provision monitor: fresh, authenticated status of the installers at work on the local
// network. Silence never counts as completion.
namespace molv::monitor {

// The command: the words after "monitor"; status lines to out, notices to err.
void provisionMonitorCommand(std::span<const std::string> words, std::ostream& out,
                             std::ostream& err);

// The capabilities of the prepared installers to watch: from the receipt, from the setup's
// installer receipt in workDir, or from the newest setups in workDir when both are empty.
observerTable loadProvisionObservers(const std::string& workDir, const std::string& setupID,
                                     const std::string& receipt);

// The loop's view of time, so that tests can let it pass at once.
class watchClock {
 public:
  virtual ~watchClock() = default;
  virtual Context::Clock::time_point Now() = 0;
  // Waits for d, or until ctx ends.
  virtual void Idle(const Context& ctx, Context::Clock::duration d) = 0;
};

// The steady clock.
watchClock& systemWatchClock();

// Broadcasts challenges every second and prints every fresh, authenticated status, and a notice
// for every session that falls silent, until ctx ends (without error when it was cancelled) or,
// with once, until an installer reports a final phase.
void watchProvisionStatus(const Context& ctx, statusSocket& socket, const observerTable& observers,
                          const std::function<std::vector<udpAddress>()>& broadcastAddresses,
                          std::ostream& out, bool json, bool once,
                          watchClock& clock = systemWatchClock());

}  // namespace molv::monitor
