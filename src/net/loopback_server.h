#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molv::net {

// One request as the loopback server read it.
struct LoopbackRequest {
  std::string_view method;
  std::string_view target;
  std::vector<std::string_view> hosts;  // the value of every Host header, in order
};

struct LoopbackReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct LoopbackOptions {
  std::size_t headerLimit = 8192;  // a request with more header bytes gets 431
  // Each read of a request and each write of a reply, and how long an idle connection stays.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  // How long Shutdown lets requests already being served finish.
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(1);
};

// A small HTTP/1.1 server on 127.0.0.1 and a port the system chooses, for callbacks from a
// browser on the same computer. Requests are answered by the handler on the server's own thread,
// one connection after another's turn, never two at once. Its sockets are never inherited by a
// process that the program starts.
class LoopbackServer {
 public:
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

  // Listens at once; a failure is the system's error.
  explicit LoopbackServer(Handler handler, LoopbackOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:PORT", as a Host header names the listener.
  const std::string& Address() const;

  // Serves on a thread of its own until Shutdown. onFailure is called, from that thread and at
  // most once, when the server stops by itself (an accept that fails).
  void Start(std::function<void(std::exception_ptr)> onFailure);

  // Stops accepting, closes idle connections and gives the requests being served the grace
  // period; then the listener and every connection are closed. Safe to call more than once.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace molv::net
