/*
 * Implements hex, base64 and URL escaping over bytes held in std::string. One encoder and one
 * decoder serve every base64 form; each is driven by a Codec that picks the alphabet, whether
 * padding is written and required, whether unused trailing bits must be zero and whether CR and LF
 * are skipped, and the public functions only choose a Codec. Decode maps are built at compile time
 * from the alphabets, and each decode error names a byte offset into the input.
 */
#include "core/encoding.h"
#include "core/ascii.h"

#include <array>

#include "core/error.h"

namespace molv::encoding {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Views the bytes as chars without copying, so the span overloads share the string_view code; the
// view is valid only while the span's storage is.
std::string_view asChars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each byte's value in the alphabet, or kInvalid.
using DecodeMap = std::array<std::uint8_t, 256>;
constexpr std::uint8_t kInvalid = 0xFF;

// Fills every entry with kInvalid, then stores each alphabet character's index; indices run 0 to
// 63, so none can equal kInvalid.
constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (auto& v : map) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

constexpr DecodeMap kStdDecode = makeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = makeDecodeMap(kURLAlphabet);

struct Codec {
  std::string_view alphabet;
  const DecodeMap* map;
  bool padded;
  bool strict;          // unused trailing bits must be zero
  bool skipLineBreaks;  // CR and LF are ignored wherever they appear
};

// Encoding reads only alphabet and padded, which is why Base64Encode can use kStrict; the three
// configurations differ in what decoding accepts.
constexpr Codec kLenient{kStdAlphabet, &kStdDecode, true, false, true};
constexpr Codec kStrict{kStdAlphabet, &kStdDecode, true, true, true};
constexpr Codec kURL{kURLAlphabet, &kURLDecode, false, true, false};

[[noreturn]] void corrupt(std::size_t offset) {
  throw Error("illegal base64 data at input byte " + std::to_string(offset));
}

std::string encode(std::string_view src, const Codec& codec) {
  std::string out;
  // Padded output is four characters per started group of three bytes; unpadded output is the bit
  // count over six rounded up, so 32 bytes give (256 + 5) / 6 = 43.
  out.reserve(codec.padded ? (src.size() + 2) / 3 * 4 : (src.size() * 8 + 5) / 6);
  auto at = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(src[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += codec.alphabet[v >> 18 & 0x3F];
    out += codec.alphabet[v >> 12 & 0x3F];
    out += codec.alphabet[v >> 6 & 0x3F];
    out += codec.alphabet[v & 0x3F];
  }
  // One leftover byte gives two characters and two leftover bytes give three, with the unused low
  // bits zero. For "f" (0x66), v is 0x660000, giving indices 25 and 32, so "Zg" and then "==" when
  // padded.
  std::size_t rest = src.size() - i;
  if (rest == 0) return out;
  unsigned v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += codec.alphabet[v >> 18 & 0x3F];
  out += codec.alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    out += codec.alphabet[v >> 6 & 0x3F];
    if (codec.padded) out += '=';
  } else if (codec.padded) {
    out += "==";
  }
  return out;
}

// Decodes one group of four characters at a time, so that errors name the same input offsets as
// the widely used decoders do.
std::string decode(std::string_view src, const Codec& codec) {
  const DecodeMap& map = *codec.map;
  auto isLineBreak = [&](char c) { return codec.skipLineBreaks && (c == '\n' || c == '\r'); };
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  for (;;) {
    unsigned dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool last = false;
    bool trailing = false;  // data after the padding, reported once the group is checked
    std::size_t trailingAt = 0;
    for (int j = 0; j < 4; ++j) {
      // Input ending mid-group: a single character is never enough, and a padded codec needs the
      // group complete, so both report the group's first byte ("Zg" fails at 0); otherwise a two-
      // or three-character group is the last.
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || codec.padded) corrupt(si - static_cast<std::size_t>(j));
        dlen = j;
        last = true;
        break;
      }
      char in = src[si++];
      std::uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      // A skipped line break steps j back so it does not take one of the group's four slots.
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (!codec.padded || in != '=') corrupt(si - 1);
      // Padding in the first or second slot is an error at that byte, as "=Zm9" fails at 0 and
      // "Z===" at 1.
      if (j < 2) corrupt(si - 1);
      // After "=" in the third slot the next byte that is not a skipped line break must be "=";
      // "Zg=a" names the first "=" at 2, and "Zg=" names the end at 3.
      if (j == 2) {
        // "==" is needed; the first "=" is already read.
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) corrupt(src.size());
        if (src[si] != '=') corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) {
        trailing = true;
        trailingAt = si;
      }
      dlen = j;
      last = true;
      break;
    }

    // Packs up to four 6-bit values into 24 bits; unfilled slots stay zero, so a group of dlen
    // characters yields dlen - 1 whole bytes.
    unsigned val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    auto b0 = static_cast<char>(val >> 16 & 0xFF);
    auto b1 = static_cast<char>(val >> 8 & 0xFF);
    auto b2 = static_cast<char>(val & 0xFF);
    switch (dlen) {
      case 4:
        out += b0;
        out += b1;
        out += b2;
        break;
      case 3:
        // In strict mode the bits below the last whole byte must be zero: "Zm9=" fails here at 3,
        // the "=", and "Zh==" fails in the next case at 2, the first "="; the lenient codec drops
        // those bits.
        if (codec.strict && b2 != 0) corrupt(si - 1);
        out += b0;
        out += b1;
        break;
      case 2:
        if (codec.strict && (b1 != 0 || b2 != 0)) corrupt(si - 2);
        out += b0;
        break;
    }
    if (trailing) corrupt(trailingAt);
    if (last) return out;
  }
}

// Letters, digits and -_.~ are never escaped; the reserved characters listed next are all escaped
// in a query, but in a path only / ; , ? are, and any other byte, space and non-ASCII included, is
// escaped.
bool shouldEscape(char c, bool query) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path segment keeps the reserved characters that carry no meaning inside a segment.
      return query || c == '/' || c == ';' || c == ',' || c == '?';
    default:
      return true;
  }
}

// Counts escapes first so the reserve is exact: each escaped byte grows by two characters, while a
// query space becomes "+" at the same size.
std::string escape(std::string_view text, bool query) {
  std::size_t escapes = 0;
  for (char c : text) {
    if (shouldEscape(c, query) && !(query && c == ' ')) ++escapes;
  }
  std::string out;
  out.reserve(text.size() + 2 * escapes);
  for (char c : text) {
    if (query && c == ' ') {
      out += '+';
    } else if (shouldEscape(c, query)) {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHexDigits[b >> 4];
      out += kUpperHexDigits[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string HexEncode(std::span<const std::uint8_t> bytes) { return HexEncode(asChars(bytes)); }

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

// Scans every character before looking at the length, so "00x" reports the bad digit rather than
// the odd length; a negative HexDigitValue marks a non-digit.
std::string HexDecode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii::HexDigitValue(text[i]) < 0) {
      throw Error("invalid hex digit at input byte " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) throw Error("odd length hex text");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out +=
        static_cast<char>(ascii::HexDigitValue(text[i]) << 4 | ascii::HexDigitValue(text[i + 1]));
  }
  return out;
}

bool IsLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  return encode(asChars(bytes), kStrict);
}

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStrict); }

std::string Base64Decode(std::string_view text) { return decode(text, kLenient); }

std::string Base64DecodeStrict(std::string_view text) { return decode(text, kStrict); }

// The strict decode runs first, so any decoding error is reported before a line break is;
// "Zg=\n=\n" decodes fine and then fails at 3.
std::string Base64DecodeCanonical(std::string_view text) {
  std::string bytes = decode(text, kStrict);
  // Only skipped line breaks can make the text differ from the encoding of what it decodes to;
  // name the first one.
  if (const auto at = text.find_first_of("\r\n"); at != std::string_view::npos) corrupt(at);
  return bytes;
}

std::string Base64URLEncode(std::span<const std::uint8_t> bytes) {
  return encode(asChars(bytes), kURL);
}

std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURL); }

std::string Base64URLDecode(std::string_view text) { return decode(text, kURL); }

std::string PathEscape(std::string_view text) { return escape(text, false); }

std::string QueryEscape(std::string_view text) { return escape(text, true); }

}  // namespace molv::encoding
