#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace molv::url {

// The parts of an absolute URL as the program needs them: scheme://userinfo@host:port/path?query
// #fragment. The scheme is lower-cased; the host keeps its letters but loses an IPv6 literal's
// brackets; nothing is unescaped.
struct URL {
  std::string Scheme;
  bool HasAuthority = false;  // "//" follows the scheme
  bool HasUser = false;
  std::string User;  // the user information as written, without the "@"
  std::string Host;
  std::string Port;  // as written; empty when absent
  std::string Path;
  bool HasQuery = false;  // a "?" was present, even with nothing after it
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;
};

// Why a text is not a URL: the text is `parse "<text>": <reason>`.
class ParseError : public Error {
 public:
  ParseError(std::string_view text, std::string reason);
  const std::string& Reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Parses text; throws ParseError with a "parse" text when it is not an absolute URL: control
// characters or spaces, no scheme, invalid user information, a bad host (a character outside the
// host-name set, an invalid percent-escape, an unclosed or malformed IPv6 literal) or a port that
// is not a number up to 65535.
URL Parse(std::string_view text);

// The URL with a password in its user information replaced by "***", for error texts.
std::string Redact(std::string_view text);

// "localhost", "127.0.0.1" and "::1" only.
bool IsLoopbackHost(std::string_view host);

// What an origin ("https://host:port", nothing after the authority) check finds.
enum class OriginCheck { Ok, Invalid, NeedsHTTPS };

// An origin must parse, have a host and carry no user information, path, query or fragment (a
// lone "?" or "#" included, since the request URL is built by appending to it); its scheme must be
// https, or http on a loopback host.
OriginCheck CheckOrigin(std::string_view origin);

// An IPv4 or IPv6 address in 16 bytes, IPv4 as the IPv4-mapped IPv6 form.
using IPAddress = std::array<std::uint8_t, 16>;

// Reads dotted-decimal IPv4 (no leading zeros) or IPv6 text (no zone); nullopt otherwise.
std::optional<IPAddress> ParseIP(std::string_view text);
bool IsIPv4(const IPAddress& ip);
bool IsLoopbackIP(const IPAddress& ip);

}  // namespace molv::url
