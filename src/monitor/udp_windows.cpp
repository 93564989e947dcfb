// winsock2.h must come before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
// clang-format on

#include <vector>

#include "core/error.h"
#include "monitor/internal/socket_system.h"
#include "monitor/udp.h"

namespace molv::monitor {

void ignorePortUnreachable(std::uintptr_t socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket),
               SIO_UDP_CONNRESET,
               &report,
               sizeof report,
               nullptr,
               0,
               &returned,
               nullptr,
               nullptr) == SOCKET_ERROR) {
    throw Error("turn off port-unreachable reports: Winsock error " +
                std::to_string(WSAGetLastError()));
  }
}

std::vector<udpAddress> provisionBroadcastAddresses(std::uint16_t port) {
  std::vector<udpAddress> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries settle it.
  for (int tries = 0; tries < 3 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    result = GetAdaptersAddresses(
        AF_INET,
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
        &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    // Loopback, point-to-point and tunnel adapters cannot broadcast.
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
        a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL) {
      continue;
    }
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET || u->OnLinkPrefixLength > 32) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(sa);
      const std::uint32_t mask =
          u->OnLinkPrefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - u->OnLinkPrefixLength);
      out.push_back(directedBroadcast(ntohl(address->sin_addr.s_addr), mask, port));
    }
  }
  return out;
}

}  // namespace molv::monitor
