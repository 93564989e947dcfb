/*
 * Tests the ASCII helpers on edge bytes, and tests the UTF-8 decoder and encoder from core/text on
 * valid and rejected sequences.
 */
#include "core/ascii.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace molv {
namespace {

// Cases sit just outside each hex range, such as '/' before '0' and '`' before 'a', along with a
// high byte and NUL.
TEST(ASCIITest, HexDigitValues) {
  const std::pair<char, int> cases[] = {
      {'0', 0},
      {'9', 9},
      {'a', 10},
      {'f', 15},
      {'A', 10},
      {'F', 15},
      {'g', -1},
      {'G', -1},
      {'/', -1},
      {':', -1},
      {'@', -1},
      {'`', -1},
      {'\xe0', -1},
      {'\0', -1},
  };
  // int(c) prints the failing char as a number, which is negative for high bytes where char is
  // signed.
  for (const auto& [c, value] : cases) EXPECT_EQ(ascii::HexDigitValue(c), value) << int(c);
}

TEST(ASCIITest, FoldsOnlyASCIILetters) {
  // The UTF-8 bytes of the accented letters pass through unchanged; only the ASCII T folds.
  EXPECT_EQ(ascii::ToLower("MixEd-Case_09 \xC3\x89T\xC3\x89"), "mixed-case_09 \xC3\x89t\xC3\x89");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"email", "EMAIL", true},
      {"a", "ab", false},
      {"[", "{", false},  // 0x5B and 0x7B differ only in the case bit
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::EqualsIgnoreCase(c.a, c.b), c.equal) << c.a;
}

TEST(ASCIITest, ClassesIgnoreBytesPastASCII) {
  // Walks every byte above 0x7F. Where char is signed these are negative values, and the classes
  // must still reject them.
  for (int b = 0x80; b <= 0xFF; ++b) {
    char c = static_cast<char>(b);
    EXPECT_FALSE(ascii::IsAlnum(c) || ascii::IsSpace(c) || ascii::IsControl(c)) << b;
  }
  EXPECT_EQ(ascii::TrimSpace(" \t\r\n\v\fx y\n"), "x y");
  EXPECT_TRUE(ascii::IsDigits("0123456789"));
  EXPECT_FALSE(ascii::IsDigits(""));
  EXPECT_FALSE(ascii::IsDigits("12a"));
}

TEST(UTF8Test, DecodesOneSequence) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00e9', 2},
      {"\xE2\x80\xA8", U'\u2028', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xE2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},
  };
  // Length 0 marks a rejected sequence. Accepted ones are re-encoded and must give back the same
  // bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    text::Rune r = text::DecodeUTF8(c.text, 0);
    EXPECT_EQ(r.Length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(r.Value, c.value);
      std::string again;
      text::AppendUTF8(again, r.Value);
      EXPECT_EQ(again, c.text);
    }
  }
}

}  // namespace
}  // namespace molv
