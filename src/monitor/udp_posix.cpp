#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <netinet/in.h>

#include <memory>

#include "monitor/internal/socket_system.h"
#include "monitor/udp.h"

namespace molv::monitor {

void ignorePortUnreachable(std::uintptr_t) {}

std::vector<udpAddress> provisionBroadcastAddresses(std::uint16_t port) {
  std::vector<udpAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    const unsigned flags = a->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET ||
        a->ifa_netmask->sa_family != AF_INET) {
      continue;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
    out.push_back(
        directedBroadcast(ntohl(address->sin_addr.s_addr), ntohl(mask->sin_addr.s_addr), port));
  }
  return out;
}

}  // namespace molv::monitor
