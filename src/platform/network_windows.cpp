// winsock2.h must come first, iphlpapi.h after the socket headers.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/network.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::platform {

std::vector<NetworkInterface> NetworkInterfaces() {
  // GetAdaptersAddresses sets size to the room it needs when it answers ERROR_BUFFER_OVERFLOW, so
  // each retry resizes to that; after four overflows the overflow code itself is thrown.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(
        AF_UNSPEC,
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
        &size);
  }
  // No adapters at all is an empty list, not an error.
  if (result == ERROR_NO_DATA) return {};
  if (result != ERROR_SUCCESS) {
    throw CallError("list network interfaces", static_cast<int>(result));
  }
  std::vector<NetworkInterface> out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetworkInterface& iface = out.emplace_back();
    iface.Name = Narrow(adapter->FriendlyName);
    // Ipv6IfIndex is the index that scopes IPv6 link-local addresses; it is 0 where the adapter
    // has no IPv6, and IfIndex is used then.
    iface.Index = adapter->Ipv6IfIndex != 0 ? adapter->Ipv6IfIndex : adapter->IfIndex;
    iface.Up = adapter->OperStatus == IfOperStatusUp;
    iface.Loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // With no broadcast flag from the system, every adapter but loopback, tunnel and PPP ones
    // counts as broadcast.
    iface.Broadcast =
        !iface.Loopback && adapter->IfType != IF_TYPE_TUNNEL && adapter->IfType != IF_TYPE_PPP;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* addr = unicast->Address.lpSockaddr;
      InterfaceAddress a;
      if (addr->sa_family == AF_INET) {
        a.IPv4 = true;
        std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
      } else if (addr->sa_family == AF_INET6) {
        std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
      } else {
        continue;
      }
      // The prefix length comes from the system directly, not from a mask.
      a.PrefixLength = unicast->OnLinkPrefixLength;
      iface.Addresses.push_back(a);
    }
  }
  return out;
}

}  // namespace molv::platform
