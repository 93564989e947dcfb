#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "remoteclient/session.h"

// Direct LAN shells: the relay authorises the session and stays open as its control channel,
// while the terminal runs over TLS straight to the device, whose key the service pinned.
namespace molv::remoteclient {

// Opens a relay session of transport "lan" naming a fresh key of this run, waits until the device
// is ready, then connects to it at host. The returned session's control is the relay session.
std::unique_ptr<Session> OpenDirect(const Client& client, const Context& ctx,
                                    const std::string& host, Request request);

// Reads the relay connection until the device says it is ready.
void waitReady(Session& relay, const Context& ctx);

}  // namespace molv::remoteclient
