/*
 * Tests chooseProvisionHardware with a stub request service that records each method and path,
 * then answers with a canned reply or throws a 503 API error. A table of cases covers the early
 * exits that must not fetch the manifest, the flag and interactive choices, and each rejection
 * message, including both sides of the 32768-byte limit. A second test checks the question text
 * and its order in the output stream.
 */
#include "guided/hardware.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/encoding.h"
#include "protocol/testing/manifest.h"
#include "testing/testing.h"

namespace molv::guided {
namespace {

using molv::testing::ErrorOf;

protocol::HardwareSet piSet(std::string id, std::string label) {
  protocol::HardwareSet s;
  s.ID = std::move(id);
  s.Label = std::move(label);
  s.Boot.UART = true;
  return s;
}

// A project manifest offering three sets on the Pi 4 and none on the Pi 5.
std::string piManifest() {
  // Starts from the shared base manifest so the result passes Validate.
  protocol::Manifest m = protocol::manifesttest::base();
  m.Platforms = std::map<std::string, protocol::Platform>{
      {"raspberry-pi-4",
       protocol::Platform{{"app"},
                          {piSet("hat", "Sense HAT"),
                           piSet("fan", "Fan board"),
                           piSet("uart", "Serial console")}}},
      {"raspberry-pi-5", protocol::Platform{{"app"}, {}}},
  };
  // Plain JSON; callers base64-encode it before placing it in a reply.
  return json::Encode(m);
}

// The payload is inserted unescaped, so cases can pass invalid base64 or a JSON escape such as
// "\n". The release ID "r1" is checked on success.
std::string replyWith(const std::string& payload) {
  return R"({"release":{"id":"r1","payload":")" + payload + R"(","signature":"sig"}})";
}

struct hardwareCase {
  std::string name;
  std::string platform;
  std::string hardware;
  bool interactive;
  std::string input;
  std::string reply;  // empty: the request fails
  std::string want;   // the chosen sets joined by ",", "(none)", or the error
  // Early-exit cases set this to false, requiring that no request was made.
  bool asked = true;  // whether the manifest was requested
};

TEST(ChooseProvisionHardware, FromTheFlagOrByAsking) {
  const std::string manifest = replyWith(encoding::Base64Encode(piManifest()));
  constexpr const char* kNotOffered =
      "hardware is not offered for this board, or was selected twice";
  // The manifest padded with trailing spaces to exactly 32768 bytes still decodes; "over" is one
  // byte past the limit.
  std::string padded = piManifest();
  padded.resize(32768, ' ');
  std::string over = padded + " ";
  // Each input line answers one question: "2" picks Yes and an empty line takes the default No. So
  // "2\n\n2\n" picks hat and uart. The line-break case inserts a JSON "\n" escape, which the
  // canonical base64 decoder rejects.
  const std::vector<hardwareCase> cases = {
      {"none", "raspberry-pi-4", "none", true, "", manifest, "(none)", false},
      {"non-interactive without flag", "raspberry-pi-4", "", false, "", manifest, "(none)", false},
      {"nanopi asks nothing", "nanopi-m5", "", true, "", manifest, "(none)", false},
      {"nanopi with a set",
       "nanopi-m5",
       "hat",
       true,
       "",
       manifest,
       "no Pi hardware available for this platform",
       false},
      {"nanopi with none", "nanopi-m5", "none", true, "", manifest, "(none)", false},
      {"flag", "raspberry-pi-4", "uart,hat", false, "", manifest, "uart,hat"},
      {"asked in manifest order", "raspberry-pi-4", "", true, "2\n\n2\n", manifest, "hat,uart"},
      {"all declined", "raspberry-pi-4", "", true, "\n\n\n", manifest, "(none)"},
      {"board without sets", "raspberry-pi-5", "", true, "", manifest, "(none)"},
      {"set on a board without sets", "raspberry-pi-5", "hat", false, "", manifest, kNotOffered},
      {"twice", "raspberry-pi-4", "hat,hat", false, "", manifest, kNotOffered},
      {"empty second id", "raspberry-pi-4", "hat,", false, "", manifest, kNotOffered},
      {"blank before the second id",
       "raspberry-pi-4",
       "hat, fan",
       false,
       "",
       manifest,
       kNotOffered},
      {"unknown set", "raspberry-pi-4", "cam", false, "", manifest, kNotOffered},
      {"no release, no flag", "raspberry-pi-4", "", true, "", "{}", "(none)"},
      {"no release, flag",
       "raspberry-pi-4",
       "hat",
       false,
       "",
       R"({"release":null})",
       "project has no hardware declaration"},
      {"payload with a line break",
       "raspberry-pi-4",
       "hat",
       false,
       "",
       replyWith(encoding::Base64Encode(piManifest()).insert(4, "\\n")),
       "invalid project hardware declaration"},
      {"payload not base64",
       "raspberry-pi-4",
       "hat",
       false,
       "",
       replyWith("@@@@"),
       "invalid project hardware declaration"},
      {"declaration of 32768 bytes",
       "raspberry-pi-4",
       "fan",
       false,
       "",
       replyWith(encoding::Base64Encode(padded)),
       "fan"},
      {"declaration of 32769 bytes",
       "raspberry-pi-4",
       "fan",
       false,
       "",
       replyWith(encoding::Base64Encode(over)),
       "invalid project hardware declaration"},
      {"declaration not a manifest",
       "raspberry-pi-4",
       "fan",
       false,
       "",
       replyWith(encoding::Base64Encode("[]")),
       "invalid project hardware manifest"},
      {"manifest that fails its check",
       "raspberry-pi-4",
       "fan",
       false,
       "",
       replyWith(encoding::Base64Encode(R"({"schemaVersion":99})")),
       "invalid project hardware manifest"},
      {"request fails",
       "raspberry-pi-4",
       "",
       true,
       "",
       "",
       "load project hardware options: request failed (503): Service Unavailable"},
  };
  // Each case gets fresh services and a fresh list of recorded paths, so requests are counted per
  // case.
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    provisionFlowServices services;
    services.request = [&](const Context&,
                           const op::Client&,
                           std::string_view method,
                           std::string_view path,
                           const json::Value*,
                           const replyReader& reply) {
      paths.push_back(std::string(method) + " " + std::string(path));
      // An empty reply stands for a failed request; the error's text appears after the "load
      // project hardware options" prefix.
      if (c.reply.empty()) throw op::APIError(503, "Service Unavailable");
      reply(c.reply);
    };
    provisionFlowOptions o;
    o.Platform = c.platform;
    o.Project = "field";
    o.Hardware = c.hardware;
    std::istringstream in(c.input);
    std::ostringstream out;
    std::optional<protocol::HardwareSelection> got;
    // ErrorOf yields the thrown error's message, or "(no error)" when nothing was thrown.
    std::string result = ErrorOf([&] {
      got = chooseProvisionHardware(
          Context::Background(), {&in, &out, c.interactive}, {}, o, services);
    });
    // Success becomes "(none)" for an empty result, or the chosen IDs joined by commas, to match
    // the table's want column.
    if (result == "(no error)") {
      result = "(none)";
      if (got) {
        EXPECT_EQ(got->Release.ID, "r1") << c.name;
        result.clear();
        for (const auto& id : got->Sets) result += (result.empty() ? "" : ",") + id;
      }
    }
    EXPECT_EQ(result, c.want) << c.name;
    // Every case that gets past the early exits must issue exactly this one GET for project
    // "field".
    EXPECT_EQ(paths,
              c.asked ? std::vector<std::string>{"GET /fleets/field/provisioning-manifest"}
                      : std::vector<std::string>{})
        << c.name;
  }
}

TEST(ChooseProvisionHardware, AsksEachSetInManifestOrder) {
  provisionFlowServices services;
  services.request = [](const Context&,
                        const op::Client&,
                        std::string_view,
                        std::string_view,
                        const json::Value*,
                        const replyReader& reply) {
    reply(replyWith(encoding::Base64Encode(piManifest())));
  };
  provisionFlowOptions o;
  o.Platform = "raspberry-pi-4";
  // Answers No, Yes, No to the three Pi 4 sets, so only "fan" is chosen.
  std::istringstream in("\n2\n\n");
  std::ostringstream out;
  const auto got =
      chooseProvisionHardware(Context::Background(), {&in, &out, true}, {}, o, services);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sets, std::vector<std::string>{"fan"});
  // Each question prints its label, then the numbered choices, then a prompt showing the default's
  // index in brackets.
  const std::string choices = ":\n  1. No\n  2. Yes\nSelection [1]: ";
  EXPECT_EQ(
      out.str(),
      "Add Sense HAT?" + choices + "Add Fan board?" + choices + "Add Serial console?" + choices);
}

}  // namespace
}  // namespace molv::guided
