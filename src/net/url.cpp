#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace molv::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

[[noreturn]] void parseError(std::string_view url, const std::string& why) {
  throw Error("parse " + text::Quote(url) + ": " + why);
}

bool isDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 4) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || len > 3 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<IPAddress> parseIPv6(std::string_view text) {
  // Groups before and after a "::", each a 16-bit value; a trailing IPv4 form counts as two.
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  }
  auto* groups = compressed ? &tail : &head;
  while (i < text.size()) {
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && hexValue(text[i]) >= 0 && i - start < 5) {
      value = value * 16 + hexValue(text[i]);
      ++i;
    }
    if (i < text.size() && text[i] == '.') {
      auto v4 = parseIPv4(text.substr(start));
      if (!v4) return std::nullopt;
      groups->push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups->push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      break;
    }
    if (i == start || i - start > 4) return std::nullopt;
    groups->push_back(static_cast<std::uint16_t>(value));
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      groups = &tail;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  std::size_t count = head.size() + tail.size();
  if (compressed ? count > 7 : count != 8) return std::nullopt;
  IPAddress out{};
  for (std::size_t g = 0; g < head.size(); ++g) {
    out[2 * g] = static_cast<std::uint8_t>(head[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(head[g] & 0xff);
  }
  std::size_t offset = 8 - tail.size();
  for (std::size_t g = 0; g < tail.size(); ++g) {
    out[2 * (offset + g)] = static_cast<std::uint8_t>(tail[g] >> 8);
    out[2 * (offset + g) + 1] = static_cast<std::uint8_t>(tail[g] & 0xff);
  }
  return out;
}

}  // namespace

URLParts splitURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) parseError(url, "net/url: invalid control character in URL");
    if (c == ' ') parseError(url, "invalid character \" \" in URL");
  }
  URLParts parts;
  std::size_t colon = url.find(':');
  bool schemeOK = colon != std::string_view::npos && colon > 0 &&
                  std::isalpha(static_cast<unsigned char>(url[0]));
  for (std::size_t i = 1; schemeOK && i < colon; ++i) {
    unsigned char c = url[i];
    schemeOK = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!schemeOK) parseError(url, "missing protocol scheme");
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return parts;
  parts.hasAuthority = true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.hasUserinfo = true;
    parts.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) parseError(url, "missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') parseError(url, "invalid port " + text::Quote(after) + " after host");
      hasPort = true;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    hasPort = true;
    port = authority.substr(c + 1);
  }
  if (hasPort && !port.empty() &&
      (!isDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535)) {
    parseError(url, "invalid port " + text::Quote(":" + std::string(port)) + " after host");
  }
  parts.host = lower(host);
  parts.port = std::string(port);
  return parts;
}

URLParts parseRequestURL(std::string_view url) {
  URLParts parts = splitURL(url);
  if (parts.scheme != "http" && parts.scheme != "https") {
    throw Error("unsupported protocol scheme " + text::Quote(parts.scheme));
  }
  if (!parts.hasAuthority || parts.host.empty()) throw Error("http: no Host in request URL");
  return parts;
}

std::string effectivePort(const URLParts& parts) {
  if (!parts.port.empty()) return parts.port;
  return parts.scheme == "https" ? "443" : "80";
}

std::string redactURL(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  auto v4 = parseIPv4(text);
  if (!v4) return std::nullopt;
  IPAddress out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::copy(v4->begin(), v4->end(), out.begin() + 12);
  return out;
}

bool isIPv4(const IPAddress& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const IPAddress& ip) {
  if (isIPv4(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

}  // namespace molv::net
