#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "platform/network.h"

// Finding devices on a USB recovery link: the laptop and the device meet over IPv6 link-local
// addresses on the network interface that the data cable brings up.
namespace molv::usbrecovery {

inline constexpr std::string_view kDiscoveryType = "molvex-usb-v1";
inline constexpr std::uint16_t kProbePort = 9445;
inline constexpr std::uint16_t kRecoveryPort = 9444;

// A link-local address together with the interface that scopes it. Connections use the index; the
// name is only for texts, since a Windows interface name may hold characters no zone text allows.
struct ZonedAddress {
  std::array<std::uint8_t, 16> Bytes{};
  std::string Zone;
  std::uint32_t Index = 0;

  // The address's text form without zone.
  std::string Address() const;
  // The address, "%" and the interface name.
  std::string Text() const { return Address() + "%" + Zone; }
};

// The probe and the reply.
struct Discovery {
  std::string Type;
  std::string Nonce;
  std::string DeviceID;
  std::string Board;
  std::int64_t Port = 0;

  // Filled locally for an accepted reply (not part of the JSON): the reply's source address and
  // the interface it came in on. Host is its text form with the interface name as zone.
  std::string Host;
  ZonedAddress Source;
};

// clang-format off
inline constexpr auto JsonFields(const Discovery*) {
  return json::Fields(json::Member("type", &Discovery::Type),
                      json::Member("nonce", &Discovery::Nonce),
                      json::Member("deviceId", &Discovery::DeviceID, json::kOmitEmpty),
                      json::Member("board", &Discovery::Board, json::kOmitEmpty),
                      json::Member("port", &Discovery::Port, json::kOmitEmpty));
}
// clang-format on

// Probes every up, non-loopback interface with a link-local address (only the one called
// interfaceName when that is not empty) and lists the devices that answer within 3 seconds, each
// once per interface, in the order they answered.
std::vector<Discovery> Discover(const Context& ctx, std::string_view interfaceName);

// The interface's first link-local unicast IPv6 address, zoned with the interface.
ZonedAddress linkLocal(const platform::NetworkInterface& iface);

}  // namespace molv::usbrecovery
