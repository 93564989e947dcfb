// Development link records arrive from a device over SSH or the LAN: decode each record type both
// ways, and make sure what decodes writes a text that reads back strictly to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "devwire/records.h"
#include "protocol/local_mode.h"

namespace {

template <typename T>
void roundTrip(std::string_view text) {
  for (bool strict : {false, true}) {
    T value;
    try {
      molv::json::Decode(text, value, molv::json::DecodeOptions{.strict = strict});
    } catch (const molv::Error&) {
      continue;
    }
    const std::string encoded = molv::json::Encode(value);
    T again;
    molv::json::DecodeStrict(encoded, again);
    if (molv::json::Encode(again) != encoded) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace dw = molv::devwire;
  roundTrip<dw::Object>(text);
  roundTrip<dw::Plan>(text);
  roundTrip<dw::Metadata>(text);
  roundTrip<dw::Grant>(text);
  roundTrip<dw::Access>(text);
  roundTrip<dw::Transport>(text);
  roundTrip<dw::Request>(text);
  roundTrip<dw::Response>(text);
  roundTrip<dw::Checkpoint>(text);
  roundTrip<dw::Status>(text);
  roundTrip<dw::Base>(text);
  roundTrip<molv::protocol::LocalModeClaims>(text);
  roundTrip<molv::protocol::LocalModeReport>(text);
  return 0;
}
