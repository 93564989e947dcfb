#pragma once

#include <cstdint>

#include "monitor/udp.h"

namespace molv::monitor {

// Windows reports an ICMP port-unreachable that answers a sent datagram as a failure of the next
// receive on the same socket; this turns that report off (SIO_UDP_CONNRESET). Elsewhere it does
// nothing. Throws the system's error.
void ignorePortUnreachable(std::uintptr_t socket);

// The directed-broadcast address of an interface address and its mask, both in host order.
udpAddress directedBroadcast(std::uint32_t address, std::uint32_t mask, std::uint16_t port);

}  // namespace molv::monitor
