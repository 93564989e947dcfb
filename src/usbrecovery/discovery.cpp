/*
 * Finds recovery devices on the link. Interfaces are first chosen as candidates: up, not loopback,
 * optionally matching a name, and with a link-local IPv6 address. One thread per candidate runs
 * the prober under a single 3-second deadline and passes replies into a bounded queue. The calling
 * thread drains the queue while the probes run. A closer thread joins every probe and then closes
 * the queue, so draining ends only after all probes are done. Replies are kept once per device ID
 * and host, and finding none is an error.
 */
#include "usbrecovery/discovery.h"

#include <boost/asio/ip/address_v6.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "core/error.h"
#include "usbrecovery/internal/discovery.h"

namespace molv::usbrecovery {

namespace {

constexpr std::size_t kMaxInterfaces = 64;
constexpr std::size_t kResultCapacity = 64;
// A reply's device ID must be exactly this long, or the reply is dropped.
constexpr std::size_t kDeviceIDLength = 64;
constexpr auto kDiscoveryTime = std::chrono::seconds(3);

bool isLinkLocalUnicast(const std::array<std::uint8_t, 16>& bytes) {
  // fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, which covers fe80
  // through febf.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& bytes) {
  // An IPv4-mapped address is ten zero bytes followed by 0xff 0xff.
  for (int i = 0; i < 10; ++i) {
    if (bytes[static_cast<std::size_t>(i)] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

// The probes' replies on their way to the collector: a task that finds it full stops.
class Results {
 public:
  bool TryPut(Discovery d) {
    std::lock_guard lock(mu_);
    // A full queue refuses the reply instead of waiting; the probe's callback returns this result.
    if (queue_.size() >= kResultCapacity) return false;
    queue_.push_back(std::move(d));
    ready_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next reply, or nullopt once the channel is closed and empty.
  std::optional<Discovery> Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Once closed, the replies still queued are handed out before the end is reported.
    if (queue_.empty()) return std::nullopt;
    Discovery d = std::move(queue_.front());
    queue_.pop_front();
    return d;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Discovery> queue_;
  bool closed_ = false;
};

}  // namespace

std::string ZonedAddress::Address() const { return boost::asio::ip::address_v6(Bytes).to_string(); }

ZonedAddress linkLocal(const platform::NetworkInterface& iface) {
  for (const platform::InterfaceAddress& a : iface.Addresses) {
    // IPv4 and IPv4-mapped entries are skipped, and the first link-local unicast address wins.
    if (a.IPv4 || isIPv4Mapped(a.Bytes) || !isLinkLocalUnicast(a.Bytes)) continue;
    return ZonedAddress{a.Bytes, iface.Name, iface.Index};
  }
  throw Error("USB IPv6 link-local address is not ready");
}

std::vector<Candidate> discoveryCandidates(const std::vector<platform::NetworkInterface>& all,
                                           std::string_view interfaceName) {
  // More than 64 interfaces fail the whole discovery before any probe starts.
  if (all.size() > kMaxInterfaces) throw Error("too many network interfaces for USB discovery");
  std::vector<Candidate> out;
  for (const platform::NetworkInterface& iface : all) {
    if (!iface.Up || iface.Loopback) continue;
    if (!interfaceName.empty() && iface.Name != interfaceName) continue;
    try {
      out.push_back(Candidate{iface, linkLocal(iface)});
    } catch (const Error&) {
      // Not ready for the link yet; another interface may be.
    }
  }
  return out;
}

std::string probeDatagram(const std::string& nonce) {
  Discovery probe;
  probe.Type = kDiscoveryType;
  probe.Nonce = nonce;
  return json::Encode(probe);
}

std::optional<Discovery> acceptReply(std::string_view datagram, std::string_view nonce,
                                     const ZonedAddress& source) {
  Discovery reply;
  try {
    json::Decode(datagram, reply);
  } catch (const Error&) {
    return std::nullopt;
  }
  // A malformed or mismatched datagram gives nullopt instead of an error, so stray traffic on the
  // probe port is ignored.
  if (reply.Type != kDiscoveryType || reply.Nonce != nonce || reply.Port != kRecoveryPort ||
      reply.DeviceID.size() != kDeviceIDLength || !isLinkLocalUnicast(source.Bytes) ||
      isIPv4Mapped(source.Bytes)) {
    return std::nullopt;
  }
  reply.Source = source;
  reply.Host = source.Text();
  return reply;
}

std::vector<Discovery> discoverWith(const Context& ctx,
                                    const std::vector<platform::NetworkInterface>& all,
                                    std::string_view interfaceName, const Prober& probe) {
  const std::vector<Candidate> candidates = discoveryCandidates(all, interfaceName);
  std::vector<Discovery> found;
  if (!candidates.empty()) {
    // One deadline covers all probes, so discovery takes at most about 3 seconds however many
    // interfaces there are.
    const Context limited = Context::WithTimeout(ctx, kDiscoveryTime);
    Results results;
    std::vector<std::thread> tasks;
    tasks.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
      // Capturing locals by reference holds because closer joins every task before it is itself
      // joined below.
      tasks.emplace_back([&limited, &results, &probe, &candidate] {
        try {
          probe(
              limited, candidate, [&results](Discovery d) { return results.TryPut(std::move(d)); });
        } catch (const std::exception&) {
          // A probe that fails finds nothing on its interface.
        }
      });
    }
    std::thread closer([&tasks, &results] {
      for (std::thread& t : tasks) t.join();
      results.Close();
    });
    std::set<std::string> seen;
    while (std::optional<Discovery> d = results.Take()) {
      // Host includes the interface name, so one device answering on two interfaces is listed
      // twice, while repeated replies on one interface are dropped.
      if (seen.insert(d->DeviceID + ":" + d->Host).second) found.push_back(std::move(*d));
    }
    closer.join();
  }
  // This also covers an empty candidate list, when no probe ran at all.
  if (found.empty()) {
    throw Error(
        "no Molvex USB recovery interface found; use a data cable in the device USB port and a "
        "USB-recovery-capable image");
  }
  return found;
}

std::vector<Discovery> Discover(const Context& ctx, std::string_view interfaceName) {
  // The real interface list and probeLink are given here; discoverWith takes them as parameters so
  // that others can be used instead.
  return discoverWith(ctx, platform::NetworkInterfaces(), interfaceName, probeLink);
}

}  // namespace molv::usbrecovery
