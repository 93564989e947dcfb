// A token file is whatever the user points --token-file at: its text gives the bearer token,
// either a JSON document's "token" member or the trimmed text itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "operator/login.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string token = molv::op::tokenFromText(input);
  const std::string_view trimmed = molv::ascii::TrimSpace(input);
  // Either the trimmed text, or a member taken from inside it.
  check(token == trimmed || (!token.empty() && trimmed.starts_with('{')));
  return 0;
}
