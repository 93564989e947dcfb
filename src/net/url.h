#pragma once

// Package-internal: the small URL and IP address reading that the client and ProxyFor share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molv::net {

struct URLParts {
  std::string scheme;    // lower case
  std::string userinfo;  // without the "@"
  bool hasUserinfo = false;
  std::string host;  // lower case, without the brackets of an IPv6 literal
  std::string port;  // as written; empty when absent
  bool hasAuthority = false;
};

// Splits an absolute URL. Throws molv::Error with a "parse" text for control characters, spaces,
// a missing scheme, an unclosed IPv6 bracket or a port that is not a number up to 65535.
URLParts splitURL(std::string_view url);

// splitURL plus what a request needs: scheme http or https and a host.
URLParts parseRequestURL(std::string_view url);

// The port to connect to: the written one, else the scheme's default.
std::string effectivePort(const URLParts& parts);

// The URL with a password in its user information replaced by "***", for error texts.
std::string redactURL(std::string_view url);

// An IPv4 or IPv6 address in 16 bytes, IPv4 as the IPv4-mapped IPv6 form.
using IPAddress = std::array<std::uint8_t, 16>;

// Reads dotted-decimal IPv4 (no leading zeros) or IPv6 text (no zone); nullopt otherwise.
std::optional<IPAddress> parseIP(std::string_view text);
bool isIPv4(const IPAddress& ip);
bool isLoopback(const IPAddress& ip);

}  // namespace molv::net
