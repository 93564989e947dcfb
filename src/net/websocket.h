#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "net/http.h"

namespace molv::net {

struct WebSocketOptions {
  // The settings of a wss:// connection's TLS, as the HTTP client takes them.
  TLSConfig tls;
  ProxyMode proxy = ProxyMode::FromEnvironment;
  // Added to the opening request, in order.
  std::vector<Header> headers;
  // The longest message Read accepts; 0 for no limit of its own.
  std::size_t readLimit = 0;
};

// One WebSocket client connection. One Read and one Write may run at once on two threads; Close
// may be called from any thread and ends both at once.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // One whole message, text or binary. Throws molv::Error when the connection fails or is closed,
  // when the message is longer than the read limit, and ctx's error when ctx ends first (the
  // connection is then closed, since a WebSocket read cannot be abandoned halfway).
  virtual std::string Read(const Context& ctx) = 0;
  // One text message, with the same failures.
  virtual void Write(const Context& ctx, std::string_view text) = 0;
  // Closes the connection at once, without a closing handshake. Safe to call more than once.
  virtual void Close() = 0;
};

// Opens a ws:// or wss:// URL within ctx. With ProxyMode::FromEnvironment and a proxy that
// ProxyFor names for the URL's http:// or https:// form, the connection goes through that proxy's
// HTTP CONNECT tunnel. Failures throw molv::Error; their texts never show a proxy's user
// information.
std::unique_ptr<WebSocket> DialWebSocket(const Context& ctx, std::string_view url,
                                         const WebSocketOptions& options);

}  // namespace molv::net
