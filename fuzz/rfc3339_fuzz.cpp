// Times come from service replies and records: a parsed RFC 3339 time printed with its offset
// must parse back to the same moment and offset, without its fraction of a second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace {

namespace text = molv::text;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  text::Time t;
  try {
    t = text::ParseRFC3339(input);
  } catch (const molv::Error&) {
    return 0;
  }
  check(t.nanos.count() >= 0 && t.nanos.count() < 1'000'000'000);
  // Offsets up to 24 hours and 60 minutes are taken as written.
  check(t.offset.count() >= -(24 * 60 + 60) * 60 && t.offset.count() <= (24 * 60 + 60) * 60);
  std::string printed = text::FormatRFC3339(t.seconds, t.offset);
  text::Time again = text::ParseRFC3339(printed);
  check(again.seconds == t.seconds && again.offset == t.offset && again.nanos.count() == 0);
  check(text::FormatRFC3339(again.seconds, again.offset) == printed);
  // The same moment in UTC, where its year has four digits there too.
  std::string utc = text::FormatRFC3339(t.seconds);
  if (utc.size() == 20) check(text::ParseRFC3339(utc).seconds == t.seconds);
  return 0;
}
