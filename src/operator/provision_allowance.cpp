/*
 * Converts a device allowance between its option text, its JSON form and its stored number, where
 * -1 is unlimited, 1 to 1000 is a count and 0 is not set. Set parses the option text, and String
 * prints it back. JsonDecode and JsonEncode use null for unlimited and an integer for a count. A
 * refused value throws before anything is assigned, so the old value stays.
 */
#include "operator/provision_allowance.h"

#include <charconv>

#include "core/error.h"

namespace molv::op {

namespace {

constexpr std::int64_t kMaxCount = 1000;

bool inRange(std::int64_t n) { return n >= 1 && n <= kMaxCount; }

[[noreturn]] void invalid() { throw Error("invalid device allowance"); }

}  // namespace

std::string deviceAllowance::String() const {
  if (Unlimited()) return "unlimited";
  return std::to_string(value_);
}

void deviceAllowance::Set(std::string_view text) {
  if (text == "unlimited") {
    value_ = kUnlimited;
    return;
  }
  std::string_view digits = text;
  // One leading '+' is allowed because from_chars rejects it; "+7" gives 7, while "-1" parses but
  // fails the range.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing text such as "5x" or "1.5"; overflow sets ec and is refused
  // too.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !inRange(n)) {
    throw Error("device count must be unlimited or 1–1000");
  }
  value_ = n;
}

void JsonEncode(json::Writer& w, const deviceAllowance& a) {
  if (a.Unlimited()) return w.WriteNull();
  if (!inRange(a.Value())) invalid();
  w.WriteInteger(a.Value());
}

void JsonDecode(json::Reader& r, deviceAllowance& a) {
  if (r.ConsumeNull()) {
    a = deviceAllowance(deviceAllowance::kUnlimited);
    return;
  }
  std::int64_t n = 0;
  try {
    // A non-integer such as "5.0" or "\"5\"" makes the reader throw, and that is reported as an
    // invalid allowance.
    n = r.ReadInteger<std::int64_t>();
  } catch (const Error&) {
    invalid();
  }
  if (!inRange(n)) invalid();
  a = deviceAllowance(n);
}

// 0 counts as empty, so a kOmitEmpty member leaves an unset allowance out instead of reaching
// JsonEncode.
bool JsonIsEmpty(const deviceAllowance& a) { return a.Value() == 0; }

}  // namespace molv::op
