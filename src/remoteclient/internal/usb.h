#pragma once

// Package-internal: the USB link's transport, which the hello request and the recovery connection
// share.

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "net/http.h"
#include "net/websocket.h"
#include "protocol/support.h"

namespace molv::remoteclient {

// The transport's own limits, the same at the hello and at the connection: a device that accepts
// and then says nothing is given up on before the step's limit.
struct usbTransportLimits {
  std::chrono::milliseconds handshake = std::chrono::seconds(5);  // the TLS handshake
  std::chrono::milliseconds replyHead = std::chrono::seconds(5);  // from the request to its head
};

// Opens the device's recovery connection at url (wss://) with the authorization in its header,
// over tls; within ctx, each phase within its limit. Failures as the WebSocket client gives them.
std::unique_ptr<net::WebSocket> dialUSB(const Context& ctx, const std::string& url,
                                        const net::TLSConfig& tls,
                                        const protocol::SupportAuthorization& authorization,
                                        const usbTransportLimits& limits);

}  // namespace molv::remoteclient
