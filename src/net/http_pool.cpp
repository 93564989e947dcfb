/*
 * Pools connection slots per host. acquire reuses an idle slot or reserves a new one within
 * maxConnsPerHost, waiting on cv while the host is full; release returns the slot to the idle list
 * or drops it. Host::live counts slots in use plus idle ones, so every path that removes a slot
 * lowers it. Slots removed under mu go into local holders declared before the lock, so they are
 * destroyed only after it is released.
 */
#include "net/http.h"

#include <utility>

#include "core/error.h"
#include "net/internal/http_client.h"

namespace molv::net {
namespace {

// Idle connections kept per host beyond those in use.
constexpr std::size_t kMaxIdlePerHost = 2;

}  // namespace

// Returns null only when the context ends while the host is full, and throws if curl_multi_init
// fails.
std::unique_ptr<Slot> ClientState::acquire(const std::string& key, const Context& ctx) {
  bool ended = false;
  // Declared before the lock, so it is released (waiting for a running callback, which takes the
  // lock) only after the lock is.
  auto wake = ctx.OnDone([this, &ended] {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  });
  std::vector<std::unique_ptr<Slot>> expired;
  std::unique_lock lock(mu);
  // operator[] creates an empty entry the first time a key is seen.
  Host& host = hosts[key];
  while (true) {
    // Each pass drops idle slots older than idleTimeout; with 30 s, a slot idle since 31 s ago
    // goes and live falls by one.
    if (options.idleTimeout.count() > 0) {
      auto oldest = Clock::now() - options.idleTimeout;
      for (auto it = host.idle.begin(); it != host.idle.end();) {
        if ((*it)->idleSince < oldest) {
          expired.push_back(std::move(*it));
          it = host.idle.erase(it);
          --host.live;
        } else {
          ++it;
        }
      }
    }
    // Takes the most recently released slot first.
    if (!host.idle.empty()) {
      auto slot = std::move(host.idle.back());
      host.idle.pop_back();
      return slot;
    }
    // live is raised while mu is still held, which reserves the place; the slot itself is built
    // after the unlock.
    if (options.maxConnsPerHost <= 0 || host.live < options.maxConnsPerHost) {
      ++host.live;
      break;
    }
    // ended is read under mu and set under mu, so a context that ends just before the wait cannot
    // be missed.
    if (ended) return nullptr;
    cv.wait(lock);
  }
  lock.unlock();
  auto slot = std::make_unique<Slot>();
  slot->key = key;
  slot->multi.reset(curl_multi_init());
  slot->handshake.tls = &tls;
  if (!slot->multi) {
    // Passing null gives back the reserved place, which lowers live and wakes a waiter.
    release(nullptr, key);
    throw Error("out of memory");
  }
  return slot;
}

void ClientState::release(std::unique_ptr<Slot> slot, const std::string& key) {
  std::unique_ptr<Slot> dropped;
  {
    std::lock_guard lock(mu);
    Host& host = hosts[key];
    // At most kMaxIdlePerHost (2) slots stay idle per host; a third release drops its slot and
    // lowers live.
    if (slot && host.idle.size() < kMaxIdlePerHost) {
      slot->idleSince = Clock::now();
      host.idle.push_back(std::move(slot));
    } else {
      dropped = std::move(slot);
      --host.live;
    }
  }
  cv.notify_all();
}

void ClientState::closeIdle() {
  std::vector<std::unique_ptr<Slot>> dropped;
  std::lock_guard lock(mu);
  for (auto& [key, host] : hosts) {
    // Idle slots are included in live, so live falls by the number of idle slots.
    host.live -= static_cast<int>(host.idle.size());
    for (auto& slot : host.idle) dropped.push_back(std::move(slot));
    host.idle.clear();
  }
}

}  // namespace molv::net
