// Durations come from options and records: a parsed duration printed in the conventional form
// must parse back to itself, and so must any printed duration.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace {

namespace text = molv::text;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void printedParsesBack(std::chrono::nanoseconds d) {
  std::string printed = text::FormatDuration(d);
  for (char c : printed) {
    // Digits, a sign, a point and the unit letters (µ as UTF-8) only.
    check(std::string_view("0123456789-.hmsnu\xc2\xb5").find(c) != std::string_view::npos);
  }
  check(text::ParseDuration(printed) == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    printedParsesBack(text::ParseDuration(input));
  } catch (const molv::Error&) {
  }
  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    printedParsesBack(std::chrono::nanoseconds(n));
  }
  return 0;
}
