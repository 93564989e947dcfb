#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "remoteclient/session.h"
#include "usbrecovery/discovery.h"

// USB recovery shells: the device is found on the link, proves its identity over pinned TLS, the
// service authorises exactly that device, and the stream runs on the device's own endpoint.
namespace molv::remoteclient {

// Finds the one device on the link (on interfaceName only, when given) and opens its shell.
std::unique_ptr<Session> OpenUSB(Client client, const Context& ctx,
                                 const std::string& interfaceName, const Request& request);

// Opens the shell of the device at host (its link-local address) and port.
std::unique_ptr<Session> openUSBAt(Client client, const Context& ctx,
                                   const usbrecovery::ZonedAddress& host, std::int64_t port,
                                   const Request& request);

}  // namespace molv::remoteclient
