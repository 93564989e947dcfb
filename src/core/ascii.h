#pragma once

// ASCII-only character tests and case folding. Unlike <cctype> they ignore the locale and take a
// plain char of any value, so bytes of UTF-8 sequences are never letters, digits or spaces.

#include <string>
#include <string_view>

namespace molv::ascii {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// U+0000 to U+001F and DEL.
constexpr bool IsControl(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLower(std::string_view s);

// True when every character of the text is an ASCII digit (and there is at least one).
bool IsDigits(std::string_view s);

// Equal when ASCII letters are compared without regard to case; other bytes compare exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The text without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace molv::ascii
