/*
 * Chooses a proxy for a URL from environment variables. ProxyFor parses the URL and lowercases its
 * host, then reads the variable for its scheme. useProxy applies the loopback rules and NO_PROXY,
 * which is parsed afresh on every call into CIDR ranges, IP entries and domain suffixes.
 * checkProxy validates the value last, so a value for an excluded host is never examined. Every
 * error about a proxy value shows it through RedactProxy, and nothing is kept between calls.
 */
#include "net/proxy.h"

#include <algorithm>
#include <vector>

#include "core/ascii.h"
#include "core/error.h"
#include "core/text.h"
#include "net/url.h"
#include "platform/process_args.h"

namespace molv::net {

namespace {

// The first of the names that is set to a non-empty value, so the upper-case spelling wins.
std::string getenvAny(std::initializer_list<std::string_view> names) {
  // The first name listed wins. An empty value counts as unset, so with HTTPS_PROXY="" the value
  // of https_proxy applies.
  for (auto name : names) {
    auto value = platform::Getenv(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

using url::IPAddress;

struct CIDR {
  IPAddress network;
  int bits;  // prefix length within the 16-byte form
};

std::optional<CIDR> parseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = url::ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // At most three digits, so stoi cannot overflow before the range check below.
  if (!ip || len.size() > 3 || !ascii::IsDigits(len)) {
    return std::nullopt;
  }
  int bits = std::stoi(std::string(len));
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return CIDR{*ip, v4 ? bits + 96 : bits};
}

bool contains(const CIDR& cidr, const IPAddress& ip) {
  // Compares bit by bit, most significant bit of each byte first, e.g. bit 9 is byte 1 with mask
  // 0x40. A prefix of 0 matches every address.
  for (int bit = 0; bit < cidr.bits; ++bit) {
    int mask = 0x80 >> (bit % 8);
    if ((cidr.network[bit / 8] & mask) != (ip[bit / 8] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[host]:port"; nullopt when the text has no port part of that shape.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  // The bracketed host keeps its brackets here, and "[::1]" with no ":port" after it gives
  // nullopt.
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{s.substr(0, close + 1), s.substr(close + 2)};
  }
  auto colon = s.find(':');
  // A second colon marks an unbracketed IPv6 address such as "2001:db8::1", which is then taken
  // whole as the host.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

struct Exclusions {
  bool all = false;
  std::vector<CIDR> ranges;
  struct IPEntry {
    IPAddress ip;
    std::string port;
  };
  std::vector<IPEntry> ips;
  struct DomainEntry {
    std::string suffix;  // begins with "."
    std::string port;
    bool matchHost;  // the bare domain matches too
  };
  std::vector<DomainEntry> domains;
};

Exclusions parseExclusions(std::string_view list) {
  Exclusions ex;
  while (!list.empty()) {
    auto comma = list.find(',');
    // Entries are trimmed and lowercased; empty ones, as in ",,", are skipped.
    std::string entry = ascii::ToLower(ascii::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    // A "*" anywhere overrides every other entry, so parsing stops.
    if (entry == "*") {
      ex.all = true;
      return ex;
    }
    // CIDR is tried first; an entry that fails as CIDR falls through to host handling.
    if (auto cidr = parseCIDR(entry)) {
      ex.ranges.push_back(*cidr);
      continue;
    }
    std::string_view host = entry;
    std::string_view port;
    if (auto hp = splitHostPort(entry)) {
      host = hp->first;
      port = hp->second;
      // An entry such as ":8080" names no host and is ignored.
      if (host.empty()) continue;
      if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    if (auto ip = url::ParseIP(host)) {
      ex.ips.push_back({*ip, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    // "*.x" becomes ".x", which then matches only subdomains. A bare "x" is stored as ".x" with
    // matchHost set.
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    bool matchHost = host.front() != '.';
    ex.domains.push_back(
        {matchHost ? "." + std::string(host) : std::string(host), std::string(port), matchHost});
  }
  return ex;
}

bool useProxy(const std::string& host, const std::string& port, std::string_view noProxy) {
  // The caller has lowercased the host, so "LOCALHOST" matches too.
  if (host == "localhost") return false;
  auto ip = url::ParseIP(host);
  if (ip && url::IsLoopbackIP(*ip)) return false;
  Exclusions ex = parseExclusions(noProxy);
  if (ex.all) return false;
  if (ip) {
    for (const auto& range : ex.ranges) {
      if (contains(range, *ip)) return false;
    }
    for (const auto& entry : ex.ips) {
      // Compared as parsed addresses, so 2001:db8:0::1 equals 2001:db8::1.
      if (entry.ip == *ip && (entry.port.empty() || entry.port == port)) return false;
    }
  }
  for (const auto& d : ex.domains) {
    // Because the suffix starts with ".", api.molv.test matches ".molv.test" and notmolv.test does
    // not.
    bool suffix = host.size() >= d.suffix.size() &&
                  host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
    if ((suffix || (d.matchHost && host == d.suffix.substr(1))) &&
        (d.port.empty() || d.port == port)) {
      return false;
    }
  }
  return true;
}

// The value as libcurl will be given it, checked with the one URL parser so that libcurl never
// gets the chance to complain with the whole value (password included) in its text.
std::string checkProxy(const std::string& value) {
  std::string full = value.find("://") == std::string::npos ? "http://" + value : value;
  auto invalid = [&](const std::string& why) {
    return Error("invalid proxy address " + text::Quote(RedactProxy(value)) + ": " + why);
  };
  // The parser's reasons quote pieces of the text, so they come from the redacted form; a value
  // that fails only with its password in place has invalid user information.
  auto userinfoOnly = [&] {
    try {
      url::Parse(RedactProxy(full));
    } catch (const url::ParseError& e) {
      return invalid(e.Reason());
    }
    return invalid("net/url: invalid userinfo");
  };
  url::URL u;
  try {
    u = url::Parse(full);
  } catch (const url::ParseError&) {
    throw userinfoOnly();
  }
  // A "/", "?" or "#" in the user information would hide part of it from the parser.
  if (auto at = full.rfind('@');
      at != std::string::npos && full.find_first_of("/?#", full.find("://") + 3) < at) {
    throw userinfoOnly();
  }
  static constexpr std::string_view kSchemes[] = {
      "http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), u.Scheme) == std::end(kSchemes)) {
    throw invalid("unsupported proxy scheme " + text::Quote(u.Scheme));
  }
  if (u.Host.empty()) throw invalid("missing host");
  return full;
}

}  // namespace

std::string RedactProxy(std::string_view proxy) {
  auto scheme = proxy.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(proxy);
  auto colon = proxy.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(proxy);
  return std::string(proxy.substr(0, colon + 1)) + "***" + std::string(proxy.substr(at));
}

std::optional<std::string> ProxyFor(std::string_view url) {
  url::URL parts = url::Parse(url);
  // Lowercased so that loopback and NO_PROXY matching ignore case.
  parts.Host = ascii::ToLower(parts.Host);
  std::string proxy;
  if (parts.Scheme == "https") {
    proxy = getenvAny({"HTTPS_PROXY", "https_proxy"});
  } else if (parts.Scheme == "http") {
    proxy = getenvAny({"HTTP_PROXY", "http_proxy"});
  }
  if (proxy.empty()) return std::nullopt;
  // NO_PROXY is checked before the proxy value is validated, so an invalid value for an excluded
  // host raises no error.
  if (!useProxy(parts.Host, effectivePort(parts), getenvAny({"NO_PROXY", "no_proxy"}))) {
    return std::nullopt;
  }
  return checkProxy(proxy);
}

}  // namespace molv::net
