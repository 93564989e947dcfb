// The development target and the developer key are private files the operator hands in: each
// decodes strictly or fails with its one text, and what decodes writes a text that reads back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "localdev/target.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename T>
void readBack(std::string_view text) {
  T record;
  try {
    molv::localdev::decodePrivate(text, record);
  } catch (const molv::Error& e) {
    check(e.Text() == "invalid private configuration");
    return;
  }
  const std::string encoded = molv::json::Encode(record);
  T again;
  molv::localdev::decodePrivate(encoded, again);
  check(molv::json::Encode(again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  readBack<molv::localdev::Target>(text);
  readBack<molv::localdev::Key>(text);
  return 0;
}
