// Device allowances come from the command line and from service replies and profiles: whatever
// is accepted lies in the allowed range and reads back as itself from its option text and JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "operator/provision_allowance.h"

namespace {

namespace json = molv::json;
using molv::op::deviceAllowance;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void inRangeAndRoundTrips(const deviceAllowance& a) {
  check(a.Unlimited() || (a.Value() >= 1 && a.Value() <= 1000));
  deviceAllowance fromText;
  fromText.Set(a.String());
  check(fromText == a);
  deviceAllowance fromJSON;
  json::DecodeStrict(json::Encode(a), fromJSON);
  check(fromJSON == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    deviceAllowance a;
    a.Set(input);
    inRangeAndRoundTrips(a);
  } catch (const molv::Error&) {
  }
  try {
    deviceAllowance a;
    json::Decode(input, a);
    // A null is unlimited; nothing decodes to "not set".
    inRangeAndRoundTrips(a);
  } catch (const molv::Error&) {
  }
  return 0;
}
