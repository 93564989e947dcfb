// USB proofs and log queries come from devices and the command line: decode them every way the
// program does and check that whatever decodes encodes back to the same record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "protocol/support.h"
#include "protocol/usb.h"

namespace {

namespace json = molv::json;
namespace protocol = molv::protocol;

template <typename T>
void roundTrip(const T& record) {
  const std::string text = json::Encode(record);
  T again;
  json::DecodeStrict(text, again);
  if (json::Encode(again) != text) __builtin_trap();
}

void proof(std::string_view text) {
  protocol::USBProof p;
  try {
    json::DecodeStrict(text, p);
  } catch (const molv::Error&) {
    return;
  }
  roundTrip(p);
  try {
    roundTrip(p.Verify());
  } catch (const molv::Error&) {
  }
}

// The input as a payload text, and wrapped in base64 so that its JSON is reached.
void payload(std::string_view text) {
  for (const std::string& candidate : {std::string(text), molv::encoding::Base64Encode(text)}) {
    protocol::USBIdentity id;
    try {
      protocol::decodeUSB(candidate, id);
    } catch (const molv::Error&) {
      continue;
    }
    roundTrip(id);
    try {
      (void)protocol::USBProof{candidate, "", ""}.Verify();
      __builtin_trap();  // an unsigned proof never passes
    } catch (const molv::Error&) {
    }
  }
}

void logQuery(std::string_view text) {
  std::optional<protocol::LogQuery> q;
  try {
    json::DecodeStrict(text, q);
  } catch (const molv::Error&) {
    return;
  }
  if (q) roundTrip(*q);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (std::string_view service : {"supervisor", "app"}) {
    try {
      protocol::Validate(q, "logs", service, {}, now);
    } catch (const molv::Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  proof(text);
  payload(text);
  logQuery(text);
  return 0;
}
