// winsock2.h must come before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
// clang-format on

#include "core/error.h"
#include "monitor/internal/socket_system.h"
#include "monitor/udp.h"

namespace molv::monitor {

// Turns off SIO_UDP_CONNRESET, so an ICMP port-unreachable reply to an earlier send does not make
// later receives fail.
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
    // WSAIoctl signals failure only with SOCKET_ERROR; WSAGetLastError supplies the code that goes
    // into the text.
    throw Error("turn off port-unreachable reports: Winsock error " +
                std::to_string(WSAGetLastError()));
  }
}

}  // namespace molv::monitor
