/*
 * Implements UTF-8 decoding, validation and cleanup, quoting for messages, durations in the
 * h/m/s/ms/µs/ns notation, and RFC 3339 times. DecodeUTF8 is the shared step: IsValidUTF8, Quote
 * and the mapRunes loop behind SanitizeUTF8 and DisplayFilter all walk text with it, and each
 * treats a length of 0 as one bad byte. ParseDuration adds magnitudes into an unsigned 64-bit
 * total capped at 2^63, so the most negative nanosecond count stays reachable. FormatDuration
 * fills a fixed buffer from its end through fmtFrac and fmtInt. Errors are thrown as molv::Error
 * with the input shown through Quote.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "core/error.h"

namespace molv::text {
namespace {

// The UTF-8 bytes of U+FFFD, appended once for each bad byte.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Characters that have a short backslash form in Quote. Every other control character falls back
// to \xNN.
constexpr std::pair<char, std::string_view> kEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
};

// A byte that starts no valid sequence becomes one U+FFFD, and the scan resumes at the very next
// byte. For example, "a\xE2\x82z" fails at E2 (z is no continuation byte) and again at the lone
// 82, which gives two replacements.
template <typename OnRune>
std::string mapRunes(std::string_view text, OnRune onRune) {
  std::string out;
  // The reserve is only a lower bound, since each replacement turns one byte into three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeUTF8(text, i);
    if (r.Length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    onRune(out, r.Value, text.substr(i, r.Length));
    i += r.Length;
  }
  return out;
}

// Duration units in nanoseconds.
struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Both micro spellings map to microseconds. The lookup is an exact, case-sensitive match on the
// whole unit text.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

// 2^63 is the magnitude of INT64_MIN and one past INT64_MAX. Sums may reach it, but a positive
// result is held to 2^63 - 1 at the end.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void badDuration(std::string_view text) {
  throw Error("invalid duration " + Quote(text));
}

// Writes the digits of v / 10^prec after the point into the tail of buf, leaving out trailing
// zeros (and the point when the fraction is zero); returns the new start and v / 10^prec.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes the digits right to left so they end just before w, and returns the new start. Zero still
// writes one digit.
std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

[[noreturn]] void badTime(std::string_view text) {
  throw Error("invalid RFC 3339 time " + Quote(text));
}

}  // namespace

// Reading past the end yields 0x100, which fails every continuation range, so a truncated sequence
// gets length 0 instead of an out-of-bounds read. Lead bytes 80..C1 and F5..FF fall through to the
// final refusal.
Rune DecodeUTF8(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u;
  };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // C0 and C1 could only encode values below 0x80, so they are not accepted as lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {((b0 & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 the second byte must be at least A0, or the value would fit in two bytes. For
    // example, E0 80 AF fails here.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return {0, 0};
    return {((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte starts at 90, so the value is at least U+10000.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {0, 0};
    return {
        ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F),
        4};
  }
  return {0, 0};
}

// The output length follows cp's range, and cp itself is not checked. Example: 0x20AC is below
// 0x10000 and gives E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Stops at the first byte that DecodeUTF8 refuses. Empty text is valid.
bool IsValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeUTF8(text, i);
    if (r.Length == 0) return false;
    i += r.Length;
  }
  return true;
}

// Walks back over continuation bytes to the nearest other byte within the last four. The text is
// cut there only when the length that byte announces runs past the end. Example: for "a\xE2\x82"
// it finds E2 at index 1, which announces 3 bytes; 1 + 3 > 3, so the result is 1. ASCII and bytes
// F8 and above count as one byte. When the last four bytes are all continuation bytes, the whole
// size is returned.
std::size_t CompleteUTF8Prefix(std::string_view text) {
  // A sequence is at most four bytes, so its lead byte is among the last four.
  const std::size_t stop = text.size() < 4 ? 0 : text.size() - 4;
  for (std::size_t i = text.size(); i > stop; --i) {
    const auto byte = static_cast<unsigned char>(text[i - 1]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF8 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return i - 1 + length > text.size() ? i - 1 : text.size();
  }
  return text.size();
}

// Valid sequences are copied byte for byte, control characters included.
std::string SanitizeUTF8(std::string_view text) {
  return mapRunes(text, [](std::string& out, char32_t, std::string_view bytes) { out += bytes; });
}

// The test works on decoded code points, so the C1 range is caught in its two-byte form. Bad bytes
// have already become U+FFFD in mapRunes before this check sees them.
std::string DisplayFilter(std::string_view text) {
  return mapRunes(text, [](std::string& out, char32_t r, std::string_view bytes) {
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      out += '?';
    } else {
      out += bytes;
    }
  });
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeUTF8(text, i);
    if (r.Length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      ++i;
      continue;
    }
    std::string_view escaped;
    for (const auto& [c, e] : kEscapes) {
      if (r.Value == static_cast<char32_t>(c)) escaped = e;
    }
    if (!escaped.empty()) {
      out += escaped;
    } else if (r.Value < 0x20 || r.Value == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.Value));
    } else if (r.Value >= 0x80 && r.Value <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.Value));
    } else {
      out += text.substr(i, r.Length);
    }
    i += r.Length;
  }
  out += '"';
  return out;
}

// Each pass of the loop reads one number with its unit and adds its magnitude to total, and the
// sign applies to the whole text. Example: "1h30m" adds 3,600,000,000,000 and then
// 1,800,000,000,000.
std::chrono::nanoseconds ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare 0, with or without a sign, may omit the unit; "00" still reaches the missing-unit
  // error.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) badDuration(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) badDuration(text);

    std::uint64_t whole = 0;
    std::size_t before = s.size();
    while (!s.empty() && isDigit(s[0])) {
      // Checking before the multiply keeps whole * 10 from wrapping, and the check after the digit
      // keeps whole at or below 2^63.
      if (whole > kMaxMagnitude / 10) badDuration(text);
      whole = whole * 10 + static_cast<std::uint64_t>(s[0] - '0');
      if (whole > kMaxMagnitude) badDuration(text);
      s.remove_prefix(1);
    }
    bool digitsBefore = s.size() != before;

    std::uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t start = s.size();
      bool overflow = false;
      // Digits past what 63 bits hold only add precision nobody can see; they are skipped.
      while (!s.empty() && isDigit(s[0])) {
        if (!overflow) {
          std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[0] - '0');
          // The fraction is held as an integer with scale = 10^digits. Once another digit would
          // push it past 2^63, that digit and all later ones are consumed but ignored.
          if (fraction > (kMaxMagnitude - 1) / 10 || next > kMaxMagnitude) {
            overflow = true;
          } else {
            fraction = next;
            scale *= 10;
          }
        }
        s.remove_prefix(1);
      }
      digitsAfter = s.size() != start;
    }
    // A digit is needed on at least one side of the point, so ".5s" and "5.s" pass but "." and
    // ".s" fail.
    if (!digitsBefore && !digitsAfter) badDuration(text);

    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) throw Error("missing unit in duration " + Quote(text));
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      throw Error("unknown unit " + Quote(unitName) + " in duration " + Quote(text));
    }

    // Comparing by division first keeps whole * nanos from wrapping.
    if (whole > kMaxMagnitude / unit->nanos) badDuration(text);
    whole *= unit->nanos;
    // fraction / scale is the fractional part, so the amount added is fraction * nanos / scale,
    // truncated. Example: "5.6s" has fraction 6 and scale 10, which adds 6 * 1,000,000,000 / 10 =
    // 600,000,000.
    if (fraction > 0) {
      // A double is exact enough here: the largest fraction is below one hour in nanoseconds.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit->nanos) / scale));
      if (whole > kMaxMagnitude) badDuration(text);
    }
    total += whole;
    // Both total and whole are at most 2^63 before the addition, so their sum cannot wrap 64
    // unsigned bits before this check.
    if (total > kMaxMagnitude) badDuration(text);
  }
  if (negative) {
    // 2^63 wraps to the most negative value, which is exactly representable.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  }
  // A positive total must fit in int64, so 2^63 is refused here even though a negative total may
  // reach it. "9223372036854775808ns" fails at this point.
  if (total > kMaxMagnitude - 1) badDuration(text);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

// The function works on the unsigned magnitude; ~u + 1 negates it and turns INT64_MIN into 2^63
// without overflow. The buffer fills from its end, and the longest output,
// "-2562047h47m16.854775808s", is 25 bytes.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t count = d.count();
  bool negative = count < 0;
  auto u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;

  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below one second the largest fitting unit is used, as in "1.2ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return {buf + w, sizeof buf - w};
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The bytes go in reverse because the buffer fills backwards, so the result reads C2 B5
      // followed by 's'.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      // prec is the number of decimal places between the value and its unit. For example, 1100ns
      // at prec 3 gives "1.1µs".
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine places split the whole seconds from the nanoseconds, and after that u counts seconds.
    // Seconds are always written once minutes appear: 4min gives "4m0s", and 90min gives
    // "1h30m0s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return {buf + w, sizeof buf - w};
}

// The fields are read left to right through the shared pos. Both number and expect throw on any
// mismatch, and the zone must reach the end of the text, so any trailing text fails.
Time ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  // Reads exactly n digits, or between 1 and n when flexible.
  auto number = [&](std::size_t n, bool flexible = false) {
    int value = 0;
    std::size_t read = 0;
    while (read < n && pos < text.size() && isDigit(text[pos])) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++read;
    }
    if (read == 0 || (read < n && !flexible)) badTime(text);
    return value;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) badTime(text);
    ++pos;
  };

  int y = number(4);
  expect('-');
  int mo = number(2);
  expect('-');
  int d = number(2);
  expect('T');
  int h = number(2, true);  // a one-digit hour is read too, as the common parsers do
  expect(':');
  int mi = number(2);
  expect(':');
  int sec = number(2);

  std::int64_t nanos = 0;
  // A fraction is read only when a digit follows the '.' or ','. In "05.Z" the point is left in
  // place and then fails as part of the zone.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && isDigit(text[pos + 1])) {
    ++pos;
    int digits = 0;
    while (pos < text.size() && isDigit(text[pos])) {
      // Digits past the ninth are consumed and dropped, and shorter fractions are padded: ".5"
      // gives 5 * 10^8 = 500,000,000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int offset = 0;
  std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    // The shape is checked first, so "+0700" and "+07" fail on size and "+07:00:00" fails as well.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') badTime(text);
    ++pos;
    int oh = number(2);
    expect(':');
    int om = number(2);
    // Offsets of 24 hours or 60 minutes occur in the wild and are taken as written.
    if (oh > 24 || om > 60) badTime(text);
    // The offset is stored as seconds east, so "-07:30" gives -(7 * 60 + 30) * 60 = -27,000.
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses month 0 or 13 and days past the month's end, leap years included. Second 60 is
  // refused by the range check.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) badTime(text);

  Time t;
  // Subtracting the offset turns the local wall time into UTC, so 15:04:05+07:00 becomes
  // 08:04:05Z.
  t.seconds = sys_seconds{sys_days{date}} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  t.nanos = nanoseconds{nanos};
  t.offset = seconds{offset};
  return t;
}

// Adding the offset gives the local wall clock. floor<days> keeps instants before 1970 on the
// right day, so -1 gives 1969-12-31T23:59:59. The offset is written as whole minutes, and a zero
// offset as 'Z', so "+00:00" parses but formats back as "Z".
std::string FormatRFC3339(std::chrono::sys_seconds t, std::chrono::seconds offset) {
  using namespace std::chrono;
  sys_seconds wall = t + offset;
  sys_days date = floor<days>(wall);
  year_month_day ymd{date};
  hh_mm_ss<seconds> clock{wall - date};

  int y = static_cast<int>(ymd.year());
  // Negative years get a '-' before four padded digits.
  std::string out = y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("{:04d}", y);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    auto minutesEast = duration_cast<minutes>(offset).count();
    char sign = minutesEast < 0 ? '-' : '+';
    if (minutesEast < 0) minutesEast = -minutesEast;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutesEast / 60, minutesEast % 60);
  }
  return out;
}

}  // namespace molv::text
