/*
 * Converts text between UTF-8 and UTF-16 in pieces and classifies each console read. The decoder
 * and the encoder each keep an unfinished character across calls, in held_ bytes or a high_
 * surrogate. They give it out only when later input completes it or breaks it. The read classifier
 * keeps only whether the next read begins a line.
 */
#include "platform/console_text.h"

#include <utility>

#include "core/text.h"

namespace molv::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A code point above the basic plane becomes a pair: for U+1F600, 0xF600 >> 10 is 0x3D, giving
// 0xD83D, and 0xF600 & 0x3FF is 0x200, giving 0xDE00.
void appendUTF16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
    return;
  }
  cp -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (cp >> 10));
  out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
}

}  // namespace

std::u16string Utf8Decoder::Decode(std::string_view chunk) {
  std::string joined = std::exchange(held_, {});
  joined.append(chunk);
  // Only the complete prefix is decoded now; the tail that may begin an unfinished character goes
  // back into held_ to be joined with the next chunk.
  const std::string_view whole =
      std::string_view(joined).substr(0, text::CompleteUTF8Prefix(joined));
  held_ = joined.substr(whole.size());
  std::u16string out;
  out.reserve(whole.size());
  for (std::size_t i = 0; i < whole.size();) {
    const text::Rune rune = text::DecodeUTF8(whole, i);
    // A Length of 0 marks an invalid byte: it becomes one U+FFFD and the loop steps one byte, so
    // "\xc0\xaf" gives two replacements.
    appendUTF16(out, rune.Length == 0 ? kReplacement : rune.Value);
    i += rune.Length == 0 ? 1 : rune.Length;
  }
  return out;
}

std::u16string Utf8Decoder::Finish() {
  // Each held byte becomes one U+FFFD, and held_ is emptied, so a second Finish gives nothing.
  return std::u16string(std::exchange(held_, {}).size(), static_cast<char16_t>(kReplacement));
}

std::string Utf16Encoder::Encode(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 3);
  for (const char16_t unit : units) {
    if (high_ != 0) {
      const char32_t high = std::exchange(high_, 0);
      // A held high surrogate pairs only with the very next unit; any other unit turns it into
      // U+FFFD and is then handled on its own below.
      if (isLowSurrogate(unit)) {
        text::AppendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      text::AppendUTF8(out, kReplacement);
    }
    if (isHighSurrogate(unit)) {
      high_ = unit;
    } else {
      // A low surrogate with no high surrogate before it becomes U+FFFD.
      text::AppendUTF8(out, isLowSurrogate(unit) ? kReplacement : unit);
    }
  }
  return out;
}

ConsoleReads::Outcome ConsoleReads::Take(std::u16string_view units, bool processedInput) {
  if (units.empty()) {
    // The console drops the line that an interrupt cut short.
    lineStart_ = true;
    return Outcome::Interrupt;
  }
  // This read starts a line only if the previous read ended with \n; the stored value is updated
  // to say whether this read does.
  const bool startsLine = std::exchange(lineStart_, units.back() == u'\n');
  return startsLine && processedInput && units.front() == u'\x1a' ? Outcome::End : Outcome::Text;
}

}  // namespace molv::platform
