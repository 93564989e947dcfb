#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/flags.h"
#include "core/json.h"

namespace molv::op {

// How many devices one enrollment batch or provisioning profile may enroll: 1 to 1000, or
// unlimited. 0 means not set (a record without the member).
class deviceAllowance {
 public:
  static constexpr std::int64_t kUnlimited = -1;

  constexpr deviceAllowance() = default;
  constexpr explicit deviceAllowance(std::int64_t value) : value_(value) {}

  constexpr std::int64_t Value() const { return value_; }
  constexpr bool Unlimited() const { return value_ == kUnlimited; }

  // "unlimited", else the decimal number.
  std::string String() const;
  // The option value: "unlimited" or a decimal integer from 1 to 1000.
  void Set(std::string_view text);

  friend bool operator==(const deviceAllowance&, const deviceAllowance&) = default;

 private:
  std::int64_t value_ = 0;
};

// A count as a number, unlimited as null; any other value is refused.
void JsonEncode(json::Writer& w, const deviceAllowance& a);
// null is unlimited; otherwise an integer from 1 to 1000.
void JsonDecode(json::Reader& r, deviceAllowance& a);
// Not set.
bool JsonIsEmpty(const deviceAllowance& a);

// Binds a --count option to an allowance; it must outlive the flag set.
class deviceAllowanceOption : public flags::Value {
 public:
  explicit deviceAllowanceOption(deviceAllowance& target) : target_(target) {}
  void Set(std::string_view text) override { target_.Set(text); }
  std::string String() const override { return target_.String(); }

 private:
  deviceAllowance& target_;
};

}  // namespace molv::op
