/*
 * Tests the encoders and decoders against fixed texts and exact error messages, offsets included.
 * The three padded base64 readers run side by side on the same inputs, so each row shows what
 * lenient, strict and canonical decoding accept, and round trips check that each decoder reads
 * back what its encoder writes.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/error.h"
#include "testing/testing.h"

namespace molv::encoding {
namespace {

using ::molv::testing::ErrorOf;

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ(HexEncode(std::string_view("")), "");
  // The explicit length keeps the leading NUL byte in the view.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x01\xAB\xFF", 4)), "0001abff");
  std::array<std::uint8_t, 3> bytes{0xDE, 0xAD, 0x0F};
  EXPECT_EQ(HexEncode(bytes), "dead0f");
}

TEST(HexTest, DecodesEitherCase) {
  EXPECT_EQ(HexDecode(""), "");
  EXPECT_EQ(HexDecode("0001abff"), std::string("\x00\x01\xAB\xFF", 4));
  EXPECT_EQ(HexDecode("DEADbeef"), "\xDE\xAD\xBE\xEF");
}

TEST(HexTest, RefusesBadText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets are zero-based byte indices, and a space counts as a bad digit.
  const Case cases[] = {
      {"0", "odd length hex text"},
      {"abc", "odd length hex text"},
      {"zz", "invalid hex digit at input byte 0"},
      {"00g0", "invalid hex digit at input byte 2"},
      {"0 ", "invalid hex digit at input byte 1"},
      {"00x", "invalid hex digit at input byte 2"},  // a bad digit is named before the length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { HexDecode(c.text); }), c.error) << c.text;
  }
}

TEST(HexTest, IsLowerHexNeedsExactLength) {
  struct Case {
    std::string text;
    std::size_t length;
    bool want;
  };
  // Upper-case letters, a non-hex letter, a space and any length but the one asked for all give
  // false; the empty text passes with length 0.
  const Case cases[] = {
      {"", 0, true},
      {"0123456789abcdef", 16, true},
      {"0123456789abcdef", 15, false},
      {"0123456789abcdef", 17, false},
      {"0123456789ABCDEF", 16, false},
      {"0123456789abcdeg", 16, false},
      {std::string(64, 'a'), 64, true},
      {"12 4", 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLowerHex(c.text, c.length), c.want) << c.text << " " << c.length;
  }
}

// RFC 4648 section 10.
struct Vector {
  std::string plain;
  std::string encoded;
};
// The lengths cover every remainder modulo 3, so "==", "=" and no padding are each checked in
// every reader.
const Vector kRFC4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, RFC4648VectorsInEveryReader) {
  for (const auto& v : kRFC4648) {
    EXPECT_EQ(Base64Encode(std::string_view(v.plain)), v.encoded);
    EXPECT_EQ(Base64Decode(v.encoded), v.plain);
    EXPECT_EQ(Base64DecodeStrict(v.encoded), v.plain);
    EXPECT_EQ(Base64DecodeCanonical(v.encoded), v.plain);
  }
}

TEST(Base64Test, EncodesBinaryAndBothAlphabets) {
  // 0xFB 0xFF 0xBF gives indices 62 and 63, the two where the alphabets differ, and the trailing
  // 0x00 compares padding with its absence.
  std::vector<std::uint8_t> bytes{0xFB, 0xFF, 0xBF, 0x00};
  EXPECT_EQ(Base64Encode(bytes), "+/+/AA==");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_AA");
  EXPECT_EQ(Base64Decode("+/+/AA=="), std::string("\xFB\xFF\xBF\x00", 4));
  EXPECT_EQ(Base64URLDecode("-_-_AA"), std::string("\xFB\xFF\xBF\x00", 4));
}

TEST(Base64Test, ReadersDiffer) {
  // Each text against the lenient, strict and canonical readers: the decoded bytes, or the error.
  struct Case {
    std::string text;
    std::string lenient;
    std::string strict;
    std::string canonical;
  };
  const std::string ok = "ok:";
  // Unused-bit errors name the first "=" for a two-character group and the "=" itself for a
  // three-character one; "Zg" and "Zm9" fail at 0 because a padded reader reports a short final
  // group at its start.
  const Case cases[] = {
      // Unused bits set: only the lenient reader ignores them.
      {"Zh==",
       ok + "f",
       "illegal base64 data at input byte 2",
       "illegal base64 data at input byte 2"},
      {"Zm9=",
       ok + "fo",
       "illegal base64 data at input byte 3",
       "illegal base64 data at input byte 3"},
      // Line breaks: skipped by the lenient and strict readers, refused by the canonical one.
      {"Zm9v\r\nYmFy", ok + "foobar", ok + "foobar", "illegal base64 data at input byte 4"},
      {"Zm\n9v", ok + "foo", ok + "foo", "illegal base64 data at input byte 2"},
      {"Zg=\n=\n", ok + "f", ok + "f", "illegal base64 data at input byte 3"},
      // Padding is required by all three.
      {"Zg",
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0"},
      {"Zm9",
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0"},
      {"Zg=",
       "illegal base64 data at input byte 3",
       "illegal base64 data at input byte 3",
       "illegal base64 data at input byte 3"},
      {"Z",
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0"},
      // Bad characters, misplaced padding and data after the padding.
      {"Zm9v!",
       "illegal base64 data at input byte 4",
       "illegal base64 data at input byte 4",
       "illegal base64 data at input byte 4"},
      {"Zm-v",
       "illegal base64 data at input byte 2",
       "illegal base64 data at input byte 2",
       "illegal base64 data at input byte 2"},
      {"=Zm9",
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0"},
      {"Z===",
       "illegal base64 data at input byte 1",
       "illegal base64 data at input byte 1",
       "illegal base64 data at input byte 1"},
      {"Zg==Zg==",
       "illegal base64 data at input byte 4",
       "illegal base64 data at input byte 4",
       "illegal base64 data at input byte 4"},
      {"Zg=a",
       "illegal base64 data at input byte 2",
       "illegal base64 data at input byte 2",
       "illegal base64 data at input byte 2"},
      {"Zm9v YmFy",
       "illegal base64 data at input byte 4",
       "illegal base64 data at input byte 4",
       "illegal base64 data at input byte 4"},
  };
  // Prefixing a success with "ok:" lets one string hold either the decoded bytes or the error
  // text, so each row is a single comparison.
  auto result = [](const std::function<std::string(std::string_view)>& reader,
                   const std::string& text) {
    try {
      return "ok:" + reader(text);
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result(Base64Decode, c.text), c.lenient) << c.text;
    EXPECT_EQ(result(Base64DecodeStrict, c.text), c.strict) << c.text;
    EXPECT_EQ(result(Base64DecodeCanonical, c.text), c.canonical) << c.text;
  }
}

TEST(Base64URLTest, RoundTripsWithoutPadding) {
  // Each text is the padded encoding with its "=" removed.
  const Vector cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(std::string_view(c.plain)), c.encoded);
    EXPECT_EQ(Base64URLDecode(c.encoded), c.plain);
  }
  // 32 bytes take 43 characters.
  EXPECT_EQ(Base64URLEncode(std::string(32, '\xFF')).size(), 43u);
}

TEST(Base64URLTest, RefusesPaddingBadCharactersAndUnusedBits) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Without padding, a final group of one character fails at that character ("Z" at 0, "Zm9vY" at
  // 4), "=" or a standard-only character fails where it stands, a line break is not skipped, and
  // "Zh" and "Zm9" fail on unused bits at the group's start and at its last character.
  const Case cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm+v", "illegal base64 data at input byte 2"},
      {"Zm/v", "illegal base64 data at input byte 2"},
      {"Zm9v\nYg", "illegal base64 data at input byte 4"},
      {"Zh", "illegal base64 data at input byte 0"},
      {"Zm9", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Base64URLDecode(c.text); }), c.error) << c.text;
  }
}

TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths step by 7 from 0 to 252, passing through every remainder modulo 3; reading back with
  // the canonical reader also checks that the encoder's output has no line breaks and zero unused
  // bits.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    std::string_view bytes = std::string_view(all).substr(0, n);
    EXPECT_EQ(Base64DecodeCanonical(Base64Encode(bytes)), bytes);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(bytes)), bytes);
  }
}

TEST(EscapeTest, PathSegment) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The reserved characters that mean something inside a path (/ ; , ?) are escaped while $&+:=@
  // stay, so a version with "+build" passes unchanged; non-ASCII bytes are escaped one by one.
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a;b,c?d", "a%3Bb%2Cc%3Fd"},
      {"$&+:=@", "$&+:=@"},
      {"#%\"<>[]^`{|}\\", "%23%25%22%3C%3E%5B%5D%5E%60%7B%7C%7D%5C"},
      {"\xC3\xA9\n\x7F", "%C3%A9%0A%7F"},
      {"1.0.0+build.5", "1.0.0+build.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.out) << c.in;
  }
}

TEST(EscapeTest, QueryComponent) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Unlike a path segment, every reserved character is escaped here, and "+" itself becomes %2B so
  // it cannot be read back as a space.
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"$&+,/:;=?@", "%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
      {"#%\xC3\xA9", "%23%25%C3%A9"},
      {"cursor/with spaces&more", "cursor%2Fwith+spaces%26more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace molv::encoding
