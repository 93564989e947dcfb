#pragma once

#include <array>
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

}  // namespace molv::platform
