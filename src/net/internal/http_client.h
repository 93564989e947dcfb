#pragma once

// What the HTTP client's parts share: curl handle owners, the connection pool and header checks.

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "net/http.h"
#include "net/tls.h"

namespace molv::net {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isToken(std::string_view s);
// "Get", "Post", ...: how errors name the method.
std::string errorOp(std::string_view method);

// One connection's worth of curl state: a multi handle whose cache keeps the connection to one
// host between transfers. A slot serves one transfer at a time.
struct Slot {
  std::string key;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  Handshake handshake;
  Clock::time_point idleSince;
};

struct ClientState {
  explicit ClientState(ClientOptions o) : options(std::move(o)), tls(options.tls) {}

  ClientOptions options;
  ClientTLS tls;
  std::optional<std::string> caFile;
  std::optional<std::string> caPath;

  std::mutex mu;
  std::condition_variable cv;
  struct Host {
    std::vector<std::unique_ptr<Slot>> idle;
    int live = 0;  // idle and in use
  };
  std::map<std::string, Host> hosts;

  // A slot for key, waiting while the host has its most connections in use; nullptr when ctx ends
  // first.
  std::unique_ptr<Slot> acquire(const std::string& key, const Context& ctx);
  // Returns a slot (or only its place, when slot is null) to the pool.
  void release(std::unique_ptr<Slot> slot, const std::string& key);
  void closeIdle();
};

}  // namespace molv::net
