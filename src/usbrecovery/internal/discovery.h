#pragma once

// Package-internal: the steps of a discovery that do not touch the network, for its tests and the
// fuzz target.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "platform/network.h"
#include "usbrecovery/discovery.h"

namespace molv::usbrecovery {

struct Candidate {
  platform::NetworkInterface Interface;
  ZonedAddress Local;
};

// The interfaces to probe. Throws when the machine has more than 64 interfaces.
std::vector<Candidate> discoveryCandidates(const std::vector<platform::NetworkInterface>& all,
                                           std::string_view interfaceName);

// The probe datagram for nonce.
std::string probeDatagram(const std::string& nonce);

// A received datagram read as a reply to the probe with nonce, from source; nullopt when it is to
// be ignored.
std::optional<Discovery> acceptReply(std::string_view datagram, std::string_view nonce,
                                     const ZonedAddress& source);

// Sends one probe from a candidate and hands each accepted reply to deliver, until ctx ends or
// deliver returns false. Errors end the probe quietly.
using Prober = std::function<void(const Context& ctx, const Candidate& candidate,
                                  const std::function<bool(Discovery)>& deliver)>;

// Discover with the interfaces and the prober given.
std::vector<Discovery> discoverWith(const Context& ctx,
                                    const std::vector<platform::NetworkInterface>& all,
                                    std::string_view interfaceName, const Prober& probe);

// The real prober: UDP over IPv6 to the all-nodes group on the candidate's link.
void probeLink(const Context& ctx, const Candidate& candidate,
               const std::function<bool(Discovery)>& deliver);

}  // namespace molv::usbrecovery
