#pragma once

#include <cstdint>

namespace molv::monitor {

// Windows reports an ICMP port-unreachable that answers a sent datagram as a failure of the next
// receive on the same socket; this turns that report off (SIO_UDP_CONNRESET). Elsewhere it does
// nothing. Throws the system's error.
void ignorePortUnreachable(std::uintptr_t socket);

}  // namespace molv::monitor
