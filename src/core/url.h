#pragma once

#include <string>
#include <string_view>

namespace molv::url {

// The parts of an absolute URL as the program needs them: scheme://userinfo@host:port/path?query
// #fragment. The scheme is lower-cased; the host keeps its letters but loses an IPv6 literal's
// brackets; nothing is unescaped.
struct URL {
  std::string Scheme;
  bool HasUser = false;
  std::string Host;
  std::string Port;
  std::string Path;
  bool HasQuery = false;  // a "?" was present, even with nothing after it
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;
};

// Parses text; throws molv::Error when it is not an absolute URL with an authority: no scheme,
// control characters or blanks, a bad host or a non-numeric port.
URL Parse(std::string_view text);

// "localhost", "127.0.0.1" and "::1" only.
bool IsLoopbackHost(std::string_view host);

// What an origin ("https://host:port", nothing after the authority) check finds.
enum class OriginCheck { Ok, Invalid, NeedsHTTPS };

// An origin must parse, have a host and carry no user information, path, query or fragment (a
// lone "?" or "#" included, since the request URL is built by appending to it); its scheme must be
// https, or http on a loopback host.
OriginCheck CheckOrigin(std::string_view origin);

}  // namespace molv::url
