#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace molv::text {

// The code point at text[i] and its length in bytes, or a length of 0 when the byte there does
// not start a well-formed sequence (overlong forms, surrogates and values past U+10FFFF are not).
struct Rune {
  char32_t Value;
  std::size_t Length;
};
Rune DecodeUTF8(std::string_view text, std::size_t i);

// Appends the UTF-8 form of a code point up to U+10FFFF.
void AppendUTF8(std::string& out, char32_t cp);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUTF8(std::string_view text);

// The length of text without a UTF-8 sequence cut short at its end, for writers that must not
// split a character between two writes. Other bytes, valid or not, are counted.
std::size_t CompleteUTF8Prefix(std::string_view text);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view text);

// Makes outside text safe to print: the control characters U+0000..U+001F and U+007F..U+009F
// become "?" and every byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string DisplayFilter(std::string_view text);

// The text in double quotes with backslash escapes for quotes, backslashes, control characters
// and invalid UTF-8 bytes, for error messages that show what was given.
std::string Quote(std::string_view text);

// Durations in the conventional notation: a sign, then decimal numbers with optional fractions,
// each with a unit of ns, us (or µs), ms, s, m or h ("1h30m", "1.5h", "-300ms"); "0" alone needs
// no unit. Throws molv::Error on bad syntax or when the value does not fit in 64-bit nanoseconds.
std::chrono::nanoseconds ParseDuration(std::string_view text);

// The conventional form: "1h2m3s", "4m0s", "1.5s", "300ms", "1µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A moment read from an RFC 3339 text, with the zone offset the text carried.
struct Time {
  std::chrono::sys_seconds seconds;   // whole seconds since the Unix epoch
  std::chrono::nanoseconds nanos{0};  // within the second, 0 to 999,999,999
  std::chrono::seconds offset{0};     // east of UTC
};

// Reads "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05.123+07:00" (fraction optional, digits
// beyond nanoseconds dropped). Throws molv::Error for anything else, for impossible dates and for
// hours, minutes or seconds out of range (second 60 included).
Time ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05Z" in UTC, or with "+hh:mm"/"-hh:mm" when an offset is given; the fraction
// of a second is dropped.
std::string FormatRFC3339(std::chrono::sys_seconds t,
                          std::chrono::seconds offset = std::chrono::seconds{0});

}  // namespace molv::text
