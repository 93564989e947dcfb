/*
 * Tests parseShell and fillShell. The parse helper runs parseShell and collects three things: the
 * thrown message, the plan, and whatever the flag set wrote to the error stream. This lets
 * refusals, help output and successful plans all be checked the same way. Environment variables
 * are set or cleared with ScopedEnv for the length of each scope.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "remoteclient/internal/shell.h"
#include "testing/testing.h"

namespace molv::remoteclient {
namespace {

using molv::testing::ErrorOf;
using molv::testing::ScopedEnv;

// Both messages must match the thrown text exactly.
constexpr const char* kNoFallback =
    "choose cloud relay or direct transport with --host; no automatic fallback";
constexpr const char* kUSBAlone =
    "USB recovery selects the host shell and cannot be combined with another transport";

struct Parsed {
  std::optional<shellPlan> plan;
  std::string error;
  std::string printed;
};

Parsed parse(std::vector<std::string> words) {
  std::ostringstream err;
  Parsed out;
  // ErrorOf yields "(no error)" when nothing is thrown, which is what the success cases assert.
  out.error = ErrorOf([&] { out.plan = parseShell(words, err); });
  out.printed = err.str();
  return out;
}

TEST(ShellOptionsTest, ChoosesTheTransportFromTheOptions) {
  // Clears MOLVEX_DEVICE so that the device default cannot come from the environment here.
  ScopedEnv device("MOLVEX_DEVICE", std::nullopt);
  struct ChoiceCase {
    std::vector<std::string> words;
    const char* transport;
    const char* target;
  } cases[] = {
      {{"--device", "d"}, "relay", "host"},
      {{"--device", "d", "--host", "10.0.0.5"}, "direct", "host"},
      {{"--device", "d", "--transport", "direct", "--host", "my-device.local"}, "direct", "host"},
      {{"--device", "d", "--container", "app"}, "relay", "container"},
      {{"--usb"}, "usb", "host"},
      {{"--usb=true", "--usb-interface", "usb0"}, "usb", "host"},
      {{"--transport", "usb"}, "usb", "host"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.words);
    ASSERT_EQ(p.error, "(no error)") << c.words[0];
    EXPECT_EQ(p.plan->transport, c.transport);
    // target() is "host" unless --container is given, including for every USB case.
    EXPECT_EQ(p.plan->target(), c.target);
  }
  // "0x20" parses as 32, so the Int64 flags accept hexadecimal.
  const Parsed p = parse({"--device", "d", "--duration", "0x20", "--max-bytes", "4096"});
  EXPECT_EQ(p.plan->duration, 32);
  EXPECT_EQ(p.plan->maxBytes, 4096);
  // Parsing succeeds with no words at all, so a device is not required at this stage.
  EXPECT_EQ(parse({}).plan->duration, 300);
  EXPECT_EQ(parse({}).plan->maxBytes, 8388608);
}

TEST(ShellOptionsTest, RefusesMixedOrUnknownTransports) {
  struct RefusalCase {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"--transport", "direct"}, kNoFallback},
      {{"--host", "10.0.0.5", "--transport", "relay"}, kNoFallback},
      {{"--transport", "Direct", "--host", "h"}, kNoFallback},
      {{"--transport", "lan"}, kNoFallback},
      {{"--usb", "--container", "app"}, kUSBAlone},
      {{"--usb", "--host", "10.0.0.5"}, kUSBAlone},
      {{"--usb", "--transport", "relay"}, kUSBAlone},
      {{"--transport", "usb", "--host", "10.0.0.5"}, kUSBAlone},
      {{"--device", "d", "extra"}, "unexpected shell arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.words).error, c.error) << c.words[0];
}

TEST(ShellOptionsTest, HelpPrintsTheUsageAndIsNoError) {
  const Parsed p = parse({"--help"});
  EXPECT_EQ(p.error, "(no error)");
  EXPECT_FALSE(p.plan);
  EXPECT_NE(p.printed.find("Usage of ssh:"), std::string::npos);
  EXPECT_NE(p.printed.find("relay or direct; inferred from --host when omitted"),
            std::string::npos);
  // An unknown flag throws, yet the usage text is still printed.
  const Parsed bad = parse({"--no-such"});
  EXPECT_NE(bad.error, "(no error)");
  EXPECT_NE(bad.printed.find("Usage of ssh:"), std::string::npos);
}

TEST(ShellOptionsTest, DeviceAndURLDefaultToTheEnvironment) {
  ScopedEnv device("MOLVEX_DEVICE", "abc");
  ScopedEnv url("MOLVEX_URL", "https://molvex.example");
  const Parsed p = parse({});
  EXPECT_EQ(p.plan->device, "abc");
  EXPECT_EQ(p.plan->url, "https://molvex.example");
  EXPECT_EQ(parse({"--device", "other"}).plan->device, "other");
}

TEST(ShellOptionsTest, TheProfileFillsOnlyTheGapsAndTheEnvironmentTokenWins) {
  const op::Profile profile{.URL = "https://profile.example",
                            .Team = "acme",
                            .Project = "kiosk",
                            .Token = "profile-token",
                            .Session = false,
                            .ExpiresAt = 0};
  shellPlan plan;
  plan.team = "other";
  {
    // An empty MOLVEX_TOKEN counts as unset, so the profile's token is used, while the team set
    // beforehand is kept.
    ScopedEnv token("MOLVEX_TOKEN", "");
    fillShell(plan, profile);
    EXPECT_EQ(plan.url, "https://profile.example");
    EXPECT_EQ(plan.team, "other");
    EXPECT_EQ(plan.project, "kiosk");
    EXPECT_EQ(plan.token, "profile-token");
  }
  ScopedEnv token("MOLVEX_TOKEN", "env-token");
  // The url and project were filled by the first call, so only the token changes, now to the
  // environment's value.
  fillShell(plan, profile);
  EXPECT_EQ(plan.token, "env-token");
}

}  // namespace
}  // namespace molv::remoteclient
