#include "core/url.h"

#include "core/error.h"

namespace molv::url {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Unreserved and sub-delimiter characters, percent escapes, and non-ASCII bytes (IDNs).
bool isHostChar(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

[[noreturn]] void fail(std::string_view text, std::string_view why) {
  throw Error("parse \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

URL Parse(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) fail(text, "invalid control character in URL");
  }
  URL u;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) {
    fail(text, "missing protocol scheme");
  }
  for (std::size_t i = 0; i < colon; i++) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      fail(text, "first path segment in URL cannot contain colon");
    }
    u.Scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = text.substr(colon + 1);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.Query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) fail(text, "missing authority");
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.Path = rest.substr(slash);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.HasUser = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) fail(text, "missing ']' in host");
    u.Host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') fail(text, "invalid port after host");
      port = after.substr(1);
    }
    for (char c : u.Host) {
      if (!isDigit(c) && !isAlpha(c) && c != ':' && c != '.' && c != '%') {
        fail(text, "invalid IPv6 host");
      }
    }
  } else {
    auto c = authority.rfind(':');
    u.Host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    for (char ch : u.Host) {
      if (!isHostChar(ch)) fail(text, "invalid character in host name");
    }
  }
  for (char c : port) {
    if (!isDigit(c)) fail(text, "invalid port \":" + std::string(port) + "\" after host");
  }
  u.Port = port;
  return u;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

OriginCheck CheckOrigin(std::string_view origin) {
  URL u;
  try {
    u = Parse(origin);
  } catch (const Error&) {
    return OriginCheck::Invalid;
  }
  if (u.Host.empty() || u.HasUser || u.HasQuery || u.HasFragment || !u.Path.empty()) {
    return OriginCheck::Invalid;
  }
  if (u.Scheme == "https") return OriginCheck::Ok;
  if (u.Scheme == "http" && IsLoopbackHost(u.Host)) return OriginCheck::Ok;
  return OriginCheck::NeedsHTTPS;
}

}  // namespace molv::url
