// The profile file is read from disk, where anything may have been written to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "operator/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto cfg = molv::op::decodeConfiguration(
        std::string_view(reinterpret_cast<const char*>(data), size));
    // What Save would write must load back as the same configuration.
    auto again = molv::op::decodeConfiguration(molv::op::encodeConfiguration(cfg));
    if (again.Current != cfg.Current || again.Profiles != cfg.Profiles) __builtin_trap();
  } catch (const molv::Error&) {
  }
  return 0;
}
