/*
 * Splits absolute URL text into a URL record without unescaping anything, checking it along the
 * way. Parse checks characters and scheme, removes the fragment and then the query, and hands any
 * "//" authority to parseAuthority, which checks user information, host and port. Host checks use
 * isHostChar and badEscape, while bracketed literals go through parseIPv6, which reuses parseIPv4
 * for a dotted tail. Every rejection goes through fail, so the error quotes the whole input.
 * Redact masks a password in raw text, CheckOrigin builds on Parse, and ParseIP stores both
 * address families in 16 bytes.
 */
#include "core/url.h"

#include <algorithm>
#include <vector>

#include "core/ascii.h"
#include "core/error.h"
#include "core/text.h"

namespace molv::url {

namespace {

// Always throws; the message quotes the whole input, not just the part that failed.
[[noreturn]] void fail(std::string_view text, const std::string& why) {
  throw ParseError(text, why);
}

// Unreserved and sub-delimiter characters, percent escapes, and non-ASCII bytes (IDNs).
bool isHostChar(char c) {
  // '%' passes here only so that badEscape can then check the two characters after it.
  if (ascii::IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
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

// '@' is allowed because parseAuthority splits at the last '@', so earlier ones stay in the user
// part.
bool isUserinfoChar(char c) { return isHostChar(c) || c == ':' || c == '@'; }

// Every "%" starts two hexadecimal digits. In a host name an escape may only stand for a
// non-ASCII byte, or be "%25" (the percent sign of an IPv6 zone). Returns the first bad escape.
std::optional<std::string_view> badEscape(std::string_view part, bool host) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // Near the end the substring can be shorter than three, so "a%2" returns "%2" and "a%" returns
    // "%". That short piece becomes the quoted text of the error.
    std::string_view escape = part.substr(i, 3);
    if (escape.size() < 3 || ascii::HexDigitValue(escape[1]) < 0 ||
        ascii::HexDigitValue(escape[2]) < 0 ||
        (host && ascii::HexDigitValue(escape[1]) < 8 && escape != "%25")) {
      return escape;
    }
    // Skips the two digits so they are not read as the start of another escape.
    i += 2;
  }
  return std::nullopt;
}

void checkEscapes(std::string_view url, std::string_view part, bool host) {
  if (auto bad = badEscape(part, host)) fail(url, "invalid URL escape " + text::Quote(*bad));
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    // At most four digits are read per part, so a long run stops early and then fails the length
    // check instead of growing value.
    while (i < text.size() && ascii::IsDigit(text[i]) && i - start < 4) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    // Refuses an empty part, more than three digits, values over 255 and leading zeros: "01"
    // fails, "0" passes.
    if (len == 0 || len > 3 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // "1.2.3.4.example" stops here, with i at the fifth '.'.
  if (i != text.size()) return std::nullopt;
  return out;
}

// Fills head until a "::" is seen and tail after it. Head then goes to the front of the 16 bytes
// and tail to the back, with zeros between.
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
    // Up to five hex digits are read so that a group like "12345" reaches the size check and is
    // refused.
    while (i < text.size() && ascii::HexDigitValue(text[i]) >= 0 && i - start < 5) {
      value = value * 16 + ascii::HexDigitValue(text[i]);
      ++i;
    }
    if (i < text.size() && text[i] == '.') {
      auto v4 = parseIPv4(text.substr(start));
      if (!v4) return std::nullopt;
      groups->push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups->push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      break;
    }
    // An empty group, as at the start of ":1", fails here.
    if (i == start || i - start > 4) return std::nullopt;
    groups->push_back(static_cast<std::uint16_t>(value));
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      // A second "::" would be ambiguous, so "1::2::3" is refused.
      if (compressed) return std::nullopt;
      compressed = true;
      groups = &tail;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  std::size_t count = head.size() + tail.size();
  // "::" stands for at least one zero group, so the text may hold at most seven groups with it and
  // exactly eight without it.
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

// text is the whole URL and is used only in error messages; authority is the part between "//" and
// the path.
void parseAuthority(std::string_view text, std::string_view authority, URL& u) {
  // Splits at the last '@', so an '@' inside the user information stays in User.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.HasUser = true;
    std::string_view user = authority.substr(0, at);
    // Never echo a piece of the user information: it may hold a password.
    if (!std::all_of(user.begin(), user.end(), isUserinfoChar) || badEscape(user, false)) {
      fail(text, "net/url: invalid userinfo");
    }
    u.User = user;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view colonPort;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) fail(text, "missing ']' in host");
    // Host loses the brackets. Whatever follows ']' must be empty or start with ':', and "[::1]x"
    // quotes just "x".
    host = authority.substr(1, close - 1);
    colonPort = authority.substr(close + 1);
    if (!colonPort.empty() && colonPort[0] != ':') {
      fail(text, "invalid port " + text::Quote(colonPort) + " after host");
    }
    // An address, optionally followed by a zone introduced by an escaped "%".
    std::string_view address = host.substr(0, host.find('%'));
    std::string_view zone = host.substr(address.size());
    // The address must hold a ':' and parse as IPv6. A zone must start with "%25" and have
    // something after it, so "%eth0" and a bare "%25" both fail.
    if (address.find(':') == std::string_view::npos || !parseIPv6(address) ||
        (!zone.empty() && (!zone.starts_with("%25") || zone.size() == 3))) {
      fail(text, "invalid IPv6 host");
    }
    // Escapes in the zone after "%25" use the non-host rule, so any byte value may be escaped
    // there.
    checkEscapes(text, zone.substr(zone.empty() ? 0 : 3), false);
  } else {
    // The last colon starts the port. Any earlier colon stays in host and fails the character
    // check, as in "a:b:443".
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      colonPort = authority.substr(c);
    }
    for (char c : host) {
      if (!isHostChar(c)) {
        fail(text, "invalid character " + text::Quote(std::string_view(&c, 1)) + " in host name");
      }
    }
    checkEscapes(text, host, true);
  }
  std::string_view port = colonPort.empty() ? colonPort : colonPort.substr(1);
  // "h:" leaves an empty port, which is accepted. Five digits at most keeps stoi in range, so
  // "065536" fails on length and "99999" on value.
  if (!port.empty() &&
      (!ascii::IsDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535)) {
    fail(text, "invalid port " + text::Quote(colonPort) + " after host");
  }
  u.Host = host;
  u.Port = port;
}

}  // namespace

ParseError::ParseError(std::string_view text, std::string reason)
    : Error("parse " + text::Quote(text) + ": " + reason), reason_(std::move(reason)) {}

URL Parse(std::string_view text) {
  // Control characters and spaces are checked before the scheme, so their errors take priority.
  for (char c : text) {
    if (ascii::IsControl(c)) fail(text, "net/url: invalid control character in URL");
    if (c == ' ') fail(text, "invalid character \" \" in URL");
  }
  URL u;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii::IsAlpha(text[0]) ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return ascii::IsAlnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    fail(text, "missing protocol scheme");
  }
  u.Scheme = ascii::ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut at the first '#' before the query is looked for, so a '?' after '#' stays
  // in the fragment.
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
  // Without "//", the rest is the path and no host is set, so "https:opaque" yields Path "opaque"
  // and an empty Host.
  if (!rest.starts_with("//")) {
    u.Path = rest;
    return u;
  }
  u.HasAuthority = true;
  rest.remove_prefix(2);
  // With the query and fragment already removed, the authority ends at the first '/' or at the
  // end, and Path keeps its leading '/'.
  std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) u.Path = rest.substr(slash);
  parseAuthority(text, rest.substr(0, slash), u);
  return u;
}

std::string Redact(std::string_view text) {
  auto start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  auto end = text.find_first_of("/?#", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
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
  // An empty Host covers both opaque forms such as "https:x" and an authority holding only a port.
  if (u.Host.empty() || u.HasUser || u.HasQuery || u.HasFragment || !u.Path.empty()) {
    return OriginCheck::Invalid;
  }
  if (u.Scheme == "https") return OriginCheck::Ok;
  // Scheme is already lower-case but Host is compared as written, so "LOCALHOST" needs https.
  // "[::1]" matches because Parse drops the brackets.
  if (u.Scheme == "http" && IsLoopbackHost(u.Host)) return OriginCheck::Ok;
  return OriginCheck::NeedsHTTPS;
}

// Any ':' sends the text to the IPv6 reader, so a zone fails. Otherwise IPv4 goes into bytes 12 to
// 15, behind ten zeros and two 0xff bytes.
std::optional<IPAddress> ParseIP(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  auto v4 = parseIPv4(text);
  if (!v4) return std::nullopt;
  IPAddress out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::copy(v4->begin(), v4->end(), out.begin() + 12);
  return out;
}

bool IsIPv4(const IPAddress& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopbackIP(const IPAddress& ip) {
  if (IsIPv4(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

}  // namespace molv::url
