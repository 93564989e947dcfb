#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The machine's network interfaces with their flags and addresses.
namespace molv::platform {

struct InterfaceAddress {
  // An IPv4 address sits in the first 4 bytes.
  bool IPv4 = false;
  std::array<std::uint8_t, 16> Bytes{};
  int PrefixLength = 0;
};

struct NetworkInterface {
  // The system's name ("eth0"; on Windows the adapter's friendly name, which may hold spaces).
  std::string Name;
  // The index that scopes link-local addresses to this interface.
  std::uint32_t Index = 0;
  bool Up = false;
  bool Loopback = false;
  bool Broadcast = false;
  // In the order the system lists them.
  std::vector<InterfaceAddress> Addresses;
};

// Lists the interfaces in the system's order. Throws SystemError when they cannot be listed.
std::vector<NetworkInterface> NetworkInterfaces();

// Room for any UDP datagram (no payload is longer than 65,527 bytes, or 65,507 over IPv4). Every
// UDP read goes into a buffer this large and applies its own bound afterwards: on Windows a read
// posted with less room fails at once when a longer datagram is queued (WSAEMSGSIZE), and
// Boost.Asio's completion-port backend then completes that operation twice, which brings the
// process down; any host on the network could send such a datagram.
inline constexpr std::size_t kDatagramRoom = 65535;

}  // namespace molv::platform
