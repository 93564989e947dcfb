#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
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
  // Time limits of the dial's own, zero for none (ctx still bounds the whole dial): the TLS
  // handshake, and from sending the opening request until its reply's head.
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  std::chrono::milliseconds responseHeaderTimeout{0};
};

// The thread of one connection, for a caller that runs a whole exchange on it with no hand-over
// per message. Every callback runs there, one at a time, and must not block for long.
class WebSocketLoop {
 public:
  using Done = std::function<void(std::exception_ptr)>;
  // Gets the message, which is valid during the call, or the failure with an empty message.
  using Received = std::function<void(std::exception_ptr, std::string_view)>;

  // A timer of the loop; Start, Cancel and the destructor only on the loop's thread.
  class Timer {
   public:
    virtual ~Timer() = default;
    // Runs fn on the loop once delay has passed, unless Cancel or another Start comes first.
    virtual void Start(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    virtual void Cancel() = 0;
  };

  virtual ~WebSocketLoop() = default;
  // Runs fn on the loop; from any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // One whole message; one read at a time. Failures as Read has them.
  virtual void ReadAsync(Received done) = 0;
  // One text message, after the writes queued before it (also those of Write).
  virtual void WriteAsync(std::string text, Done done) = 0;
  virtual std::unique_ptr<Timer> NewTimer() = 0;
};

// One WebSocket client connection. One Read and one Write may run at once on two threads; Close
// may be called from any thread and ends both at once.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The connection's own loop, or null when it has none (see ThreadLoop).
  virtual WebSocketLoop* Loop() { return nullptr; }

  // One whole message, text or binary. Throws molv::Error when the connection fails or is closed,
  // when the message is longer than the read limit, and ctx's error when ctx ends first (the
  // connection is then closed, since a WebSocket read cannot be abandoned halfway).
  virtual std::string Read(const Context& ctx) = 0;
  // Whether the message the last Read returned came as a text message rather than a binary one.
  virtual bool LastReadWasText() const { return true; }
  // One text message, with the same failures. On the connection's own loop it is only queued.
  virtual void Write(const Context& ctx, std::string_view text) = 0;
  // Closes the connection at once, without a closing handshake. Safe to call more than once.
  virtual void Close() = 0;
};

// A loop for a connection without one: threads of its own over ws's Read and Write, ended by
// its destructor (which closes ws when a read is under way).
std::unique_ptr<WebSocketLoop> ThreadLoop(WebSocket& ws);

// Opens a ws:// or wss:// URL within ctx. With ProxyMode::FromEnvironment and a proxy that
// ProxyFor names for the URL's http:// or https:// form, the connection goes through that proxy's
// HTTP CONNECT tunnel. Failures throw molv::Error; their texts never show a proxy's user
// information.
std::unique_ptr<WebSocket> DialWebSocket(const Context& ctx, std::string_view url,
                                         const WebSocketOptions& options);

}  // namespace molv::net
