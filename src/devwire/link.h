#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// What every direct link to a device shares: how the device is named and how its TLS key is
// checked against the key the service pinned for it.
namespace molv::devwire {

// A bare IP address literal (IPv4, or IPv6 without zone) or a plain host name.
bool ValidDeviceHost(std::string_view host);

// The device's certificates (DER, leaf first) must be exactly one, for exactly the pinned raw
// Ed25519 key: else "device identity missing" or "device identity does not match Molvex".
void CheckDevicePeer(std::span<const std::string> chain, std::string_view pin);

// "https://" host ":" port path, an IPv6 host in brackets.
std::string DeviceURL(std::string_view host, std::int64_t port, std::string_view path);

}  // namespace molv::devwire
