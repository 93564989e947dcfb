// Manifests arrive inside signed releases and manifest files: decode them both ways and check
// them, and make sure what decodes encodes back to the same manifest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "protocol/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {false, true}) {
    molv::protocol::Manifest m;
    try {
      molv::json::Decode(text, m, molv::json::DecodeOptions{.strict = strict});
    } catch (const molv::Error&) {
      continue;
    }
    const std::string encoded = molv::json::Encode(m);
    try {
      m.Validate();
      (void)m.ForBoard("raspberry-pi-5");
    } catch (const molv::Error&) {
    }
    if (molv::json::Encode(m) != encoded) __builtin_trap();
  }
  return 0;
}
