/*
 * Pins down how parseProvisionFlow behaves by feeding it word lists and comparing the text
 * returned by ErrorOf with the expected message, or with "(no error)" on success. A successful
 * case also runs a check on the parsed options. Several cases combine conflicting flags on
 * purpose, to fix which rule fires first. A second test asks for help and checks the start of the
 * usage text, the count and release lines, and its last line.
 */
#include "guided/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/flags.h"
#include "testing/testing.h"

namespace molv::guided {
namespace {

using molv::testing::ErrorOf;

// One table row: the command-line words, the expected error text, and an optional check on the
// parsed result.
struct optionCase {
  std::vector<std::string> words;
  std::string want;  // the error, or "(no error)"
  // The default check accepts anything, so rows that only test the error need no lambda.
  std::function<void(const provisionFlowOptions&)> check = [](const provisionFlowOptions&) {};
};

// The cases are independent, but the combined-flag rows fix rule precedence. For example, a bad
// --count beats the setup/image conflict, and --device beats the --mode conflict when --output is
// present.
TEST(ParseProvisionFlow, AppliesEveryRuleInOrder) {
  constexpr const char* kOK = "(no error)";
  // This is the count option's own message. The flags parser wraps it and names the option with a
  // single dash.
  const std::string kCount = "device count must be unlimited or 1–1000";
  // badCount("0") gives: invalid value "0" for option -count: device count must be unlimited or
  // 1–1000.
  auto badCount = [&](const std::string& n) {
    return "invalid value \"" + n + "\" for option -count: " + kCount;
  };
  constexpr const char* kTTL = "--ttl must be 60–7776000 seconds";
  constexpr const char* kOverrides =
      "a prepared image keeps its existing device configuration; do not supply setup overrides "
      "with --image";
  constexpr const char* kResumed =
      "a resumed setup keeps its original project, image, topology and media";
  constexpr const char* kTarget = "exact installation target identity required";
  // Uppercase hex on purpose, since setupIDText accepts either case.
  const std::string id = "0123456789ABCDEF";
  const std::vector<optionCase> cases = {
      {{},
       kOK,
       [](const provisionFlowOptions& o) {
         // With no words the struct keeps its defaults: count unlimited, release "latest" and mode
         // empty.
         EXPECT_TRUE(o.Count.Unlimited());
         EXPECT_EQ(o.Release, "latest");
         EXPECT_EQ(o.Mode, "");
         // An empty set shows that defaults alone mark nothing as given.
         EXPECT_TRUE(o.set.empty());
       }},
      {{"--count", "unlimited"},
       kOK,
       [](const provisionFlowOptions& o) { EXPECT_TRUE(o.given("count")); }},
      {{"--count", "1000"},
       kOK,
       [](const provisionFlowOptions& o) { EXPECT_EQ(o.Count.Value(), 1000); }},
      {{"--count", "0"}, badCount("0")},
      {{"--count", "1001"}, badCount("1001")},
      {{"--ttl", "60"}, kOK},
      {{"--ttl", "7776000"}, kOK},
      {{"--ttl", "59"}, kTTL},
      {{"--ttl", "0"}, kTTL},
      {{"--ttl", "7776001"}, kTTL},
      {{"--ttl", "3600", "--no-expiry"}, "choose --ttl or --no-expiry"},
      {{"--no-expiry"}, kOK},
      {{"--release", "latest"},
       kOK,
       [](const provisionFlowOptions& o) { EXPECT_TRUE(o.given("release")); }},
      {{"--output", "a.img"},
       kOK,
       [](const provisionFlowOptions& o) { EXPECT_EQ(o.Mode, "image"); }},
      {{"--output", "a.img", "--mode", "flash"}, "--output conflicts with flash mode"},
      {{"--output", "a.img", "--device", "X", "--mode", "flash"},
       "choose --output to save the prepared artifact or --device to flash media"},
      {{"--device", "X"}, kOK, [](const provisionFlowOptions& o) { EXPECT_EQ(o.Mode, "flash"); }},
      {{"--device", "X", "--mode", "image"}, "--device conflicts with image mode"},
      {{"--mode", "Flash"}, "--mode must be flash or image"},
      {{"--topology", "sd"}, "--topology must be sd-runtime, nvme-provisioner or nvme-direct"},
      {{"--topology", "nvme-direct"}, kOK},
      {{"--application", "later"}, "--application must be train, version, none or preload"},
      {{"--setup", "s.json", "--image", "a.img", "--count", "1001"}, badCount("1001")},
      {{"--setup", "s.json", "--image", "a.img", "--team", "t", "--output", "o"},
       "choose a setup profile or a prepared image"},
      {{"--image", "a.img", "--device", "X"}, kOK},
      {{"--image",
        "a.img",
        "--hardware",
        "none",
        "--url",
        "https://x.example",
        "--disk-bytes",
        "1",
        "--boot-firmware-ready"},
       kOK},
      {{"--image", "a.img", "--output", "b.img"}, "--image selects an existing image for flashing"},
      {{"--image", "a.img", "--mode", "image"}, "--image selects an existing image for flashing"},
      {{"--image", "a.img", "--team", "t"}, kOverrides},
      {{"--image", "a.img", "--release", "latest"}, kOverrides},
      {{"--image", "a.img", "--target-bytes", "0"}, kOverrides},
      {{"--target-serial", "S"},
       kTarget,
       [](const provisionFlowOptions& o) { EXPECT_EQ(o.Target.Device, "/dev/nvme0n1"); }},
      {{"--target-model", "WD", "--target-serial", "S", "--target-bytes", "500107862016"},
       kOK,
       [](const provisionFlowOptions& o) { EXPECT_EQ(o.Target.Device, "/dev/nvme0n1"); }},
      {{"--resume", id}, kOK},
      {{"--resume", "0123"}, "invalid setup ID"},
      {{"--resume", "0123456789abcdeg"}, "invalid setup ID"},
      {{"--resume",
        id,
        "--yes",
        "--no-browser",
        "--work-dir",
        "w",
        "--cache",
        "c",
        "--config",
        "f",
        "--profile",
        "p",
        "--non-interactive"},
       kOK},
      {{"--resume", id, "--device", "X"}, kResumed},
      {{"--resume", id, "--release", "latest"}, kResumed},
      {{"--yes", "now"}, "unexpected provisioning arguments"},
      {{"-yes=false", "-count=5", "--", "x"}, "unexpected provisioning arguments"},
      {{"--no-such-option"}, "option provided but not defined: -no-such-option"},
      {{"--team", " Acme "},
       kOK,
       [](const provisionFlowOptions& o) { EXPECT_EQ(o.Team, " Acme "); }},
  };
  // Each case gets a fresh stream and fresh options, so state never leaks between rows.
  for (const auto& c : cases) {
    std::ostringstream usage;
    provisionFlowOptions o;
    std::string label;
    // The joined words label a failure report, showing which row broke.
    for (const auto& w : c.words) label += w + " ";
    EXPECT_EQ(ErrorOf([&] { parseProvisionFlow(c.words, usage, o); }), c.want) << label;
    // The check runs only on success, since a failed parse leaves o partly filled.
    if (c.want == kOK) c.check(o);
  }
}

TEST(ParseProvisionFlow, UsageText) {
  std::ostringstream usage;
  provisionFlowOptions o;
  const std::vector<std::string> help = {"--help"};
  // Help surfaces as an exception, after the usage text has already been written to the stream.
  EXPECT_THROW(parseProvisionFlow(help, usage, o), flags::HelpRequested);
  const std::string text = usage.str();
  // After kUsage the first option listed is -app-version, which shows that options print in name
  // order rather than definition order.
  EXPECT_TRUE(text.starts_with(
      "Usage: molv provision [options]\n"
      "\n"
      "  molv provision\n"
      "  molv provision --setup molvex-provisioning.json\n"
      "  molv provision --topology nvme-provisioner --team TEAM --project PROJECT --platform "
      "nanopi-m5 --train latest --count 25 --device /dev/diskN --non-interactive --yes\n"
      "  molv provision --topology nvme-provisioner --output installer.img\n"
      "  molv provision --resume SETUP_ID\n"
      "\n"
      "Choose a project and device platform, then its burn option, application assignment and "
      "image delivery. The CLI downloads,\n"
      "configures, writes and verifies the image, or saves it for later.\n"
      "\n"
      "Options:\n"
      "  -app-version string\n"))
      << text;
  // A Var flag prints as "value", and its default comes from the option's text form, "unlimited".
  EXPECT_NE(text.find("  -count value\n    \tDevices to provision: unlimited (default) or 1–1000 "
                      "(default unlimited)\n"),
            std::string::npos)
      << text;
  // A string default is shown quoted after the help text.
  EXPECT_NE(text.find("Override the latest compatible OS with a release ID or version (default "
                      "\"latest\")\n"),
            std::string::npos)
      << text;
  // A false bool default is not printed, so -yes ends with its help text alone.
  EXPECT_TRUE(text.ends_with("  -yes\n    \tConfirm the displayed destructive plan\n")) << text;
}

}  // namespace
}  // namespace molv::guided
