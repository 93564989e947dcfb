/*
 * Percent-decodes path and query text and splits a query into a multimap from names to values; a
 * bad escape or a semicolon anywhere makes the whole result nullopt, never a partial map.
 */
#include "core/query.h"

#include "core/ascii.h"

namespace molv::encoding {

namespace {

std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A "%" needs two characters after it: "a%4" fails while "%41" decodes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = ascii::HexDigitValue(s[i + 1]), lo = ascii::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decoding happens once, so a decoded "+" or "%" stays literal.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }

std::optional<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }

std::optional<std::multimap<std::string, std::string>> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // A trailing "&" leaves an empty rest that ends the loop, and "a&&b" yields an empty part that
    // is skipped.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    if (part.empty()) continue;
    auto eq = part.find('=');
    // The part is split at the first raw "=" before decoding, so an escaped "=" stays inside the
    // key.
    auto key = QueryUnescape(part.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    values.emplace(std::move(*key), std::move(*value));
  }
  return values;
}

}  // namespace molv::encoding
