#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"

// A device's terminal speaks UTF-8, in chunks that may end inside a character; a Windows console
// takes and gives UTF-16 characters. Written to a console as bytes, text would pass through the
// console's code page (437 or 850 unless someone changed it) and show as other characters.
namespace molv::platform {

// UTF-8 chunks to UTF-16. A character split between chunks comes out whole, with the chunk that
// ends it; every byte that is not part of a valid UTF-8 sequence comes out as U+FFFD.
class Utf8Decoder {
 public:
  std::u16string Decode(std::string_view chunk);
  // The end of the text: the start of a character still held, which nothing can end now, comes out
  // as U+FFFD, one for each of its bytes.
  std::u16string Finish();

 private:
  std::string held_;  // a character's start that the next chunk may end: 1 to 3 bytes
};

// UTF-16 reads to UTF-8. A surrogate pair split between reads comes out whole, with the read that
// ends it; an unpaired surrogate comes out as U+FFFD.
class Utf16Encoder {
 public:
  std::string Encode(std::u16string_view units);

 private:
  char16_t high_ = 0;  // a high surrogate that ended the last read
};

// What each read of a console's characters means. A read that gives no characters at all was cut
// short by an interrupt (Ctrl+C or Ctrl+Break); one that starts a line with Ctrl+Z (Ctrl+Z Enter)
// is the end of the input wherever Ctrl+Z is not a key of its own, that is while the console
// processes its input. Anywhere else in a line Ctrl+Z is a character of it, however the line
// falls into reads.
class ConsoleReads {
 public:
  enum class Outcome { Text, End, Interrupt };

  // One read, in the order they came, with the console's processed-input setting at the time.
  Outcome Take(std::u16string_view units, bool processedInput);

 private:
  bool lineStart_ = true;  // the next read starts a line: the first, or one after a line end
};

// How much of text one console write may take: at most max units (max >= 2), never ending between
// the two halves of a surrogate pair, which the console would show as two wrong characters.
template <typename Unit>
std::size_t ConsoleWriteLength(std::basic_string_view<Unit> text, std::size_t max) {
  if (text.size() <= max) return text.size();
  const auto last = static_cast<char32_t>(text[max - 1]);
  return last >= 0xD800 && last <= 0xDBFF ? max - 1 : max;
}

// Writes UTF-8 text to a file, whole and without a time limit. A Windows console is given the text
// as characters (through a Utf8Decoder), so that its code page plays no part; anything else, and
// a POSIX terminal, which takes UTF-8 itself, is given the bytes unchanged.
class TextOutput {
 public:
  explicit TextOutput(File file);

  // Writes all of text, or throws SystemError.
  void Write(std::string_view text);
  // The end of the text: shows a character cut off by it (see Utf8Decoder::Finish). Throws
  // SystemError.
  void Finish();

 private:
  File file_;
  std::optional<Utf8Decoder> console_;  // set when file is a Windows console
};

}  // namespace molv::platform
