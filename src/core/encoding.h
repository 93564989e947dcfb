#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Byte encodings. Decoded bytes come back in a std::string; encoders take either form of bytes.
// Decoders throw molv::Error naming the offending input byte.
namespace molv::encoding {

// Lower-case hexadecimal.
std::string HexEncode(std::span<const std::uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Accepts either letter case.
std::string HexDecode(std::string_view text);
// True when the text is exactly `length` characters of 0-9 and a-f.
bool IsLowerHex(std::string_view text, std::size_t length);

// Standard base64 with padding.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
// Padding required; carriage returns and line feeds are skipped anywhere; unused bits of the last
// character are ignored.
std::string Base64Decode(std::string_view text);
// As Base64Decode, but the unused bits must be zero.
std::string Base64DecodeStrict(std::string_view text);
// As Base64DecodeStrict, and encoding the result must give back exactly the text (so no line
// breaks either).
std::string Base64DecodeCanonical(std::string_view text);

// The URL- and file-name-safe alphabet without padding. Decoding refuses padding, line breaks and
// non-zero unused bits.
std::string Base64URLEncode(std::span<const std::uint8_t> bytes);
std::string Base64URLEncode(std::string_view bytes);
std::string Base64URLDecode(std::string_view text);

// Escapes text for one URL path segment: letters, digits, "-_.~" and "$&+:=@" stay, a space is
// "%20", everything else is %XX with upper-case hex.
std::string PathEscape(std::string_view text);
// Escapes text for a query name or value: letters, digits and "-_.~" stay, a space is "+",
// everything else is %XX with upper-case hex.
std::string QueryEscape(std::string_view text);

}  // namespace molv::encoding
