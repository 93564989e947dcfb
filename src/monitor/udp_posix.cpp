/*
 * A port-unreachable hook that does nothing and leaves the socket as opened.
 */
#include "monitor/internal/socket_system.h"
#include "monitor/udp.h"

namespace molv::monitor {

void ignorePortUnreachable(std::uintptr_t) {}

}  // namespace molv::monitor
