/*
 * Table tests for the piecewise text conversions and for console read classification. Each case
 * feeds its chunks or reads, in order, to one fresh object and compares the result of every call.
 * The tests therefore fix which call gives out a character held across a boundary, not only the
 * final text.
 */
#include "platform/console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molv::platform {
namespace {

// What each chunk, in turn, gives.
TEST(Utf8Decoder, GivesEachCharacterWholeWithTheChunkThatEndsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::u16string> wanted;
  } cases[] = {
      {"terminal sequences pass", {"\x1b[1mok\x1b[0m\r\n"}, {u"\x1b[1mok\x1b[0m\r\n"}},
      {"two bytes split", {"caf\xc3", "\xa9!"}, {u"caf", u"\u00e9!"}},
      {"three ways", {"\xe2", "\x82", "\xac"}, {u"", u"", u"\u20ac"}},
      {"past the basic plane", {"\xf0\x9f", "\x98\x80x"}, {u"", u"\U0001F600x"}},
      {"empty chunk between", {"\xc3", "", "\xbc"}, {u"", u"", u"\u00fc"}},
      {"byte that starts nothing", {"a\xff-"}, {u"a\ufffd-"}},
      {"lone continuation", {"\x80z"}, {u"\ufffdz"}},
      {"start cut off by ASCII", {"\xc3", "A"}, {u"", u"\ufffdA"}},
      {"start cut off by a start", {"\xe2\x82", "\xc3\xa9"}, {u"", u"\ufffd\ufffd\u00e9"}},
      {"overlong form", {"\xc0\xaf"}, {u"\ufffd\ufffd"}},
      {"encoded surrogate", {"\xed\xa0\x80"}, {u"\ufffd\ufffd\ufffd"}},
      {"past U+10FFFF", {"\xf4\x90\x80\x80"}, {u"\ufffd\ufffd\ufffd\ufffd"}},
  };
  // A fresh decoder for each case keeps one case's held bytes out of the next.
  for (const auto& c : cases) {
    Utf8Decoder decoder;
    std::vector<std::u16string> got;
    for (const auto& chunk : c.chunks) got.push_back(decoder.Decode(chunk));
    EXPECT_EQ(got, c.wanted) << c.name;
  }
}

// The end of the text shows what it cut off, once.
TEST(Utf8Decoder, FinishShowsACharacterTheEndCutOff) {
  struct Case {
    const char* name;
    std::string last;
    std::u16string decoded, finished;
  } cases[] = {
      {"nothing held", "ok\r\n", u"ok\r\n", u""},
      {"one byte of two", "bye \xc3", u"bye ", u"\ufffd"},
      {"two bytes of three", "bye \xe2\x82", u"bye ", u"\ufffd\ufffd"},
      {"three bytes of four", "\xf0\x9f\x98", u"", u"\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    Utf8Decoder decoder;
    EXPECT_EQ(decoder.Decode(c.last), c.decoded) << c.name;
    EXPECT_EQ(decoder.Finish(), c.finished) << c.name;
    // A second Finish gives nothing, because held bytes are reported only once.
    EXPECT_EQ(decoder.Finish(), u"") << c.name;
    // After Finish nothing is held, so a lone continuation byte is invalid by itself and gives one
    // U+FFFD.
    EXPECT_EQ(decoder.Decode("\xa9"), u"\ufffd") << c.name;
  }
}

TEST(ConsoleWriteLength, NeverPartsASurrogatePair) {
  // One character outside the basic plane, stored as two units: a high surrogate, then a low one.
  const std::u16string pair = u"\U0001F600";
  struct Case {
    const char* name;
    std::u16string text;
    std::size_t max, wanted;
  } cases[] = {
      {"fits", u"abc", 3, 3},
      {"cut between characters", u"abcd", 3, 3},
      {"pair across the cut", u"ab" + pair, 3, 2},
      {"pair before the cut", u"a" + pair + u"b", 3, 3},
      {"pair ends the text", u"ab" + pair, 4, 4},
      {"lone low surrogate at the cut", u"ab\xde00" u"c", 3, 3},
  };
  // Traced: for "ab" plus the pair with max 3, unit 2 is the high surrogate, so the length drops
  // to 2; with max 4 the text fits whole; a low surrogate at the cut leaves max as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleWriteLength(std::u16string_view(c.text), c.max), c.wanted) << c.name;
  }
}

TEST(Utf16Encoder, GivesEachCharacterWholeWithTheReadThatEndsIt) {
  struct Case {
    const char* name;
    std::vector<std::u16string> reads;
    std::vector<std::string> wanted;
  } cases[] = {
      {"keys and sequences", {u"\x03\x1b[Aexit\r"}, {"\x03\x1b[Aexit\r"}},
      {"basic plane", {u"\u00e9\u20ac"}, {"\xc3\xa9\xe2\x82\xac"}},
      {"pair in one read", {u"\U0001F600"}, {"\xf0\x9f\x98\x80"}},
      {"pair split", {u"a\xd83d", u"\xde00!"}, {"a", "\xf0\x9f\x98\x80!"}},
      {"high surrogate then a key", {u"\xd83d", u"x"}, {"", "\xef\xbf\xbdx"}},
      {"two high surrogates", {u"\xd83d\xd83d\xde00"}, {"\xef\xbf\xbd\xf0\x9f\x98\x80"}},
      {"lone low surrogate", {u"\xde00!"}, {"\xef\xbf\xbd!"}},
  };
  // In "two high surrogates", the first high one becomes U+FFFD when the second arrives, and the
  // second pairs with the low one that follows.
  for (const auto& c : cases) {
    Utf16Encoder encoder;
    std::vector<std::string> got;
    for (const auto& read : c.reads) got.push_back(encoder.Encode(read));
    EXPECT_EQ(got, c.wanted) << c.name;
  }
}

// Ctrl+Z ends the input only at the start of a line, wherever the reads fall in it: a reader that
// asks for 1,365 units at a time must keep a Ctrl+Z typed as the 1,366th character of a line.
TEST(ConsoleReads, CtrlZEndsTheInputOnlyAtTheStartOfALine) {
  using Outcome = ConsoleReads::Outcome;
  struct Read {
    std::u16string units;
    Outcome wanted;
  };
  // One read's worth of plain units with no line end, so the read after it continues the same
  // line.
  const std::u16string full(1365, u'a');
  struct Case {
    const char* name;
    bool processed;
    std::vector<Read> reads;
  } cases[] = {
      {"at the first read", true, {{u"\x1a\r\n", Outcome::End}}},
      {"after a line", true, {{u"abc\r\n", Outcome::Text}, {u"\x1a\r\n", Outcome::End}}},
      {"after a line end that a read cut from its line",
       true,
       {{full + u"\r", Outcome::Text}, {u"\n", Outcome::Text}, {u"\x1a\r\n", Outcome::End}}},
      {"at a read in the middle of a line",
       true,
       {{full, Outcome::Text}, {u"\032b\r\n", Outcome::Text}, {u"\x1a\r\n", Outcome::End}}},
      {"inside a read", true, {{u"a\x1a\r\n", Outcome::Text}}},
      {"a key of its own without processed input", false, {{u"\x1a", Outcome::Text}}},
      {"no characters: an interrupt", true, {{u"", Outcome::Interrupt}}},
      {"no characters without processed input", false, {{u"", Outcome::Interrupt}}},
      {"the line an interrupt cut short is dropped",
       true,
       {{full, Outcome::Text}, {u"", Outcome::Interrupt}, {u"\x1a\r\n", Outcome::End}}},
  };
  for (const auto& c : cases) {
    // One classifier for each case, because its line-start state carries from read to read; an
    // empty read resets it, which is why a Ctrl+Z after an interrupt ends the input.
    ConsoleReads reads;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(reads.Take(c.reads[i].units, c.processed), c.reads[i].wanted)
          << c.name << ", read " << i;
    }
  }
}

}  // namespace
}  // namespace molv::platform
