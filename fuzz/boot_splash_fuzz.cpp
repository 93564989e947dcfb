// A boot splash is a PNG from a signed release; the fuzzer's bytes go in both as the base64 text
// itself and as the PNG file it would carry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "protocol/boot_splash.h"

namespace {

void check(std::string text) {
  try {
    molv::protocol::Picture p = molv::protocol::BootSplash{std::move(text)}.Image();
    if (p.Width == 0 || p.Height == 0 || p.Pixels.size() != std::size_t{p.Width} * p.Height * 4) {
      __builtin_trap();
    }
  } catch (const molv::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(std::string(bytes));
  check(molv::encoding::Base64Encode(bytes));
  return 0;
}
