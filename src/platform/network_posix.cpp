/*
 * Lists network interfaces from getifaddrs, which yields one entry per address, so entries are
 * merged by interface name into one NetworkInterface each. The first entry for a name sets its
 * flags, its link-layer entry sets its index, and each IPv4 or IPv6 entry adds an address with a
 * prefix length counted from its netmask.
 */
#include <ifaddrs.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/network.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace {

int prefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    length = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    length = 16;
  }
  int prefix = 0;
  for (std::size_t i = 0; i < length; ++i) prefix += std::popcount(bytes[i]);
  return prefix;
}

}  // namespace

std::vector<NetworkInterface> NetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw CallError("list network interfaces", errno);
  // freeifaddrs releases the list on every way out, including an exception thrown while copying.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  std::vector<NetworkInterface> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    NetworkInterface* iface = nullptr;
    // Interfaces stay in the order their first entries appear.
    for (NetworkInterface& known : out) {
      if (known.Name == entry->ifa_name) iface = &known;
    }
    if (iface == nullptr) {
      iface = &out.emplace_back();
      iface->Name = entry->ifa_name;
      iface->Up = (entry->ifa_flags & IFF_UP) != 0;
      iface->Loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      iface->Broadcast = (entry->ifa_flags & IFF_BROADCAST) != 0;
    }
    const sockaddr* addr = entry->ifa_addr;
    // An entry with no address still gets its interface listed.
    if (addr == nullptr) continue;
    // The link-layer entry of each interface carries its index.
    if (addr->sa_family == AF_PACKET) {
      iface->Index =
          static_cast<std::uint32_t>(reinterpret_cast<const sockaddr_ll*>(addr)->sll_ifindex);
      continue;
    }
    InterfaceAddress a;
    if (addr->sa_family == AF_INET) {
      a.IPv4 = true;
      std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    } else if (addr->sa_family == AF_INET6) {
      std::memcpy(
          a.Bytes.data(), reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr, 16);
    } else {
      continue;
    }
    a.PrefixLength = prefixOf(entry->ifa_netmask);
    iface->Addresses.push_back(a);
  }
  return out;
}

}  // namespace molv::platform
