/*
 * Checks the device allowance in three forms: option text through Set and String, JSON through a
 * holder struct with an omit-empty member, and the flag binding through a flag set. Refused inputs
 * are compared by exact message. Accepted JSON must encode back to the same text, and an unset
 * member must neither decode to a value nor be written.
 */
#include "operator/provision_allowance.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "core/flags.h"
#include "core/json.h"
#include "testing/testing.h"

namespace molv::op {
namespace {

constexpr const char* kBadOption = "device count must be unlimited or 1–1000";
constexpr const char* kBadJSON = "invalid device allowance";

using ::molv::testing::ErrorOf;

TEST(DeviceAllowanceTest, OptionValue) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;  // nullopt: refused
  };
  // "+7" is accepted, while a leading space, a letter-case variant of "unlimited" and a value that
  // overflows int64 are refused.
  const Case cases[] = {
      {"unlimited", -1},
      {"1", 1},
      {"1000", 1000},
      {"25", 25},
      {"+7", 7},
      {"0", std::nullopt},
      {"1001", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"Unlimited", std::nullopt},
      {"UNLIMITED", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value starts at 3, so a refused text can be seen leaving it unchanged.
    deviceAllowance a(3);
    auto err = ErrorOf([&] { a.Set(c.text); });
    if (c.value) {
      EXPECT_EQ(err, "(no error)") << c.text;
      EXPECT_EQ(a.Value(), *c.value) << c.text;
    } else {
      EXPECT_EQ(err, kBadOption) << c.text;
      EXPECT_EQ(a.Value(), 3) << c.text << ": a refused value keeps the old one";
    }
  }
}

TEST(DeviceAllowanceTest, TextForm) {
  EXPECT_EQ(deviceAllowance(-1).String(), "unlimited");
  EXPECT_EQ(deviceAllowance(1).String(), "1");
  EXPECT_EQ(deviceAllowance(1000).String(), "1000");
}

struct holder {
  deviceAllowance count;
};
// kOmitEmpty drops the member when the allowance is 0.
constexpr auto JsonFields(const holder*) {
  return json::Fields(json::Member("count", &holder::count, json::kOmitEmpty));
}

TEST(DeviceAllowanceTest, JSONForms) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> value;  // nullopt: refused
  };
  // "5.0" and "1e2" are refused even though their values are whole numbers.
  const Case cases[] = {
      {"null", -1},
      {"1", 1},
      {"1000", 1000},
      {"0", std::nullopt},
      {"1001", std::nullopt},
      {"-1", std::nullopt},
      {"5.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    holder h;
    auto err = ErrorOf([&] { json::Decode("{\"count\":" + c.json + "}", h); });
    if (!c.value) {
      EXPECT_EQ(err, kBadJSON) << c.json;
      continue;
    }
    EXPECT_EQ(err, "(no error)") << c.json;
    EXPECT_EQ(h.count.Value(), *c.value) << c.json;
    // Unlimited encodes back as null, and counts encode as the same digits.
    EXPECT_EQ(json::Encode(h), "{\"count\":" + c.json + "}") << "written back";
  }
}

TEST(DeviceAllowanceTest, MissingMemberIsNotSet) {
  holder h;
  json::Decode("{}", h);
  EXPECT_EQ(h.count.Value(), 0);
  EXPECT_EQ(json::Encode(h), "{}");
}

TEST(DeviceAllowanceTest, OutOfRangeIsNotWritten) {
  // -2 is neither unlimited nor a count, and 0 is not set, so encoding any of them throws.
  for (std::int64_t v : {0, 1001, -2}) {
    EXPECT_EQ(ErrorOf([&] { json::Encode(deviceAllowance(v)); }), kBadJSON) << v;
  }
}

TEST(DeviceAllowanceTest, OptionShowsItsDefaultAsText) {
  // PrintDefaults shows the starting value through String, so -1 appears as "unlimited".
  for (auto [initial, shown] : {std::pair{1, "(default 1)"}, {-1, "(default unlimited)"}}) {
    std::ostringstream out;
    flags::FlagSet set("enroll create", out);
    deviceAllowance count(initial);
    deviceAllowanceOption option(count);
    set.Var(option, "count", "Enrollment allowance: unlimited or 1–1000");
    set.PrintDefaults();
    EXPECT_NE(out.str().find(shown), std::string::npos) << out.str();

    set.Parse(std::vector<std::string>{"--count", "unlimited"});
    EXPECT_TRUE(count.Unlimited());
    std::ostringstream err;
    // A separate flag set with its own error stream shows that a refused value raises ParseError
    // and that the stream carries Set's message.
    flags::FlagSet bad("enroll create", err);
    deviceAllowanceOption badOption(count);
    bad.Var(badOption, "count", "");
    EXPECT_THROW(bad.Parse(std::vector<std::string>{"--count", "0"}), flags::ParseError);
    EXPECT_NE(err.str().find(kBadOption), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace molv::op
