// Runs every base64 reader on the input and checks how they relate: strict is lenient with
// fewer texts accepted, canonical texts are exactly what the encoder writes, and encoding then
// decoding gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"

namespace {

template <typename Reader>
std::optional<std::string> attempt(Reader reader, std::string_view text) {
  try {
    return reader(text);
  } catch (const molv::Error&) {
    return std::nullopt;
  }
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace enc = molv::encoding;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto lenient = attempt(enc::Base64Decode, input);
  auto strict = attempt(enc::Base64DecodeStrict, input);
  auto canonical = attempt(enc::Base64DecodeCanonical, input);
  auto url = attempt(enc::Base64URLDecode, input);
  if (strict) check(lenient == strict);
  if (canonical) check(strict == canonical && enc::Base64Encode(*canonical) == input);
  if (url) check(enc::Base64URLEncode(*url) == input);

  check(enc::Base64DecodeCanonical(enc::Base64Encode(input)) == input);
  check(enc::Base64URLDecode(enc::Base64URLEncode(input)) == input);
  return 0;
}
