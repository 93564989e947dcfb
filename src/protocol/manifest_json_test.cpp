/*
 * Pins down the JSON form of manifests: the exact bytes and member order the encoder writes, which
 * optional members it leaves out, and how decoding keeps an empty array or object apart from an
 * absent or null one. It also covers how graphicsMemory text is checked, and that strict decoding
 * refuses unknown members at every depth. The fixtures come from the shared manifesttest helpers.
 * The expected text shows base() as a version 9 arm64 manifest with one automatic, running service
 * named app.
 */
#include "protocol/manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "protocol/testing/manifest.h"

namespace molv::protocol {
namespace {

using namespace manifesttest;

// ---- JSON form ----

TEST(ManifestJsonTest, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  Manifest m = base();
  // Present but empty Volumes and Controls are left out of the output, while the emplaced empty
  // Host is written as "host":{}.
  m.Volumes = std::vector<Volume>{};
  m.Services[0].Controls = std::vector<std::string>{};
  m.Services[0].Mounts = std::vector<Mount>{{"data", "/data", true}};
  m.Services[0].Host.emplace();
  m.Services.push_back(service("ui"));
  makeGraphicsOwner(m.Services[1]);
  m.Services[1].Host->Environment = {{"B", "2"}, {"A", "<&>"}};
  m.Services[1].Host->HealthCommand = std::vector<std::string>{"/bin/ok"};
  // Platforms are written in key order as well, nanopi-m5 before raspberry-pi-5; the boot block
  // leaves out its empty dtoverlays.
  m.Platforms = std::map<std::string, Platform>{
      {"raspberry-pi-5", Platform{{"ui"}, {HardwareSet{"s", "S", PiBoot{{"a=on"}, {}, true}}}}},
      {"nanopi-m5", Platform{{"app"}, {}}}};
  m.BootSplash = BootSplash{"AAAA"};
  m.GraphicsMemory = GraphicsMemoryProfile("high");
  const std::string img = kImage;
  EXPECT_EQ(json::Encode(m),
            "{\"schemaVersion\":9,\"architecture\":\"arm64\",\"services\":["
            "{\"startup\":\"automatic\",\"name\":\"app\",\"image\":\"" +
                img +
                "\",\"health\":\"running\",\"mounts\":[{\"volume\":\"data\",\"target\":\"/data\","
                "\"readOnly\":true}],\"host\":{}},"
                "{\"startup\":\"automatic\",\"name\":\"ui\",\"image\":\"" +
                img +
                "\",\"health\":\"container\",\"host\":{\"display\":true,\"environment\":{\"A\":"
                "\"\\u003c\\u0026\\u003e\",\"B\":\"2\"},\"healthCommand\":[\"/bin/ok\"]},"
                "\"ownsGraphics\":true}],"
                "\"platforms\":{\"nanopi-m5\":{\"services\":[\"app\"]},\"raspberry-pi-5\":{"
                "\"services\":[\"ui\"],\"hardwareSets\":[{\"id\":\"s\",\"label\":\"S\",\"boot\":{"
                "\"dtparams\":[\"a=on\"],\"uart\":true}}]}},"
                "\"bootSplash\":{\"pngBase64\":\"AAAA\"},\"graphicsMemory\":\"high\"}");
}

TEST(ManifestJsonTest, EveryHostMemberInOrder) {
  HostAccess h;
  h.Network = "host";
  // With every member set, the expected text fixes the whole HostAccess order: sharedMemoryMiB
  // sits between display and serial. A bind with readOnly false carries no readOnly member.
  h.DBus = h.Udev = h.USB = h.Audio = h.Display = h.Serial = true;
  h.SharedMemoryMiB = 64;
  h.Capabilities = {"NET_ADMIN"};
  h.Mounts = {{"/a", "/b", false}};
  h.Environment = {{"A", "1"}};
  h.HealthCommand = std::vector<std::string>{"/x"};
  EXPECT_EQ(json::Encode(h),
            "{\"network\":\"host\",\"dbus\":true,\"udev\":true,\"usb\":true,\"audio\":true,"
            "\"display\":true,\"sharedMemoryMiB\":64,\"serial\":true,\"capabilities\":["
            "\"NET_ADMIN\"],\"mounts\":[{\"source\":\"/a\",\"target\":\"/b\"}],\"environment\":{"
            "\"A\":\"1\"},\"healthCommand\":[\"/x\"]}");
}

TEST(ManifestJsonTest, PresenceSurvivesDecoding) {
  struct {
    const char* name;
    const char* service;
    bool controls, mounts, host;
  } const cases[] = {
      {"absent", R"({})", false, false, false},
      {"null", R"({"controls":null,"mounts":null,"host":null})", false, false, false},
      {"empty", R"({"controls":[],"mounts":[],"host":{}})", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lenient and strict decoding must agree on presence.
    for (bool strict : {false, true}) {
      Service s;
      json::Decode(c.service, s, json::DecodeOptions{.strict = strict});
      EXPECT_EQ(s.Controls.has_value(), c.controls);
      EXPECT_EQ(s.Mounts.has_value(), c.mounts);
      EXPECT_EQ(s.Host.has_value(), c.host);
    }
  }
  // An empty array or object makes its member present, while null leaves it absent. The expected
  // result is read off whether the text contains [] or {}.
  for (const char* text : {R"({"volumes":[],"platforms":{}})", R"({"volumes":null})"}) {
    Manifest m;
    json::Decode(text, m);
    EXPECT_EQ(m.Volumes.has_value(), (std::string_view(text).find("[]") != std::string_view::npos))
        << text;
    EXPECT_EQ(m.Platforms.has_value(),
              (std::string_view(text).find("{}") != std::string_view::npos))
        << text;
  }
  HostAccess h;
  json::Decode(R"({"healthCommand":[]})", h);
  ASSERT_TRUE(h.HealthCommand.has_value());
  EXPECT_TRUE(h.HealthCommand->empty());
  // Decoding null onto an object that already holds a health command clears it, so a reused value
  // keeps no stale presence.
  json::Decode(R"({"healthCommand":null})", h);
  EXPECT_FALSE(h.HealthCommand.has_value());
}

TEST(ManifestJsonTest, GraphicsMemoryDecoding) {
  struct {
    const char* text;
    const char* want;  // the value, or the error text after "error: "
  } const cases[] = {
      {R"({"graphicsMemory":"default"})", "default"},
      {R"({"graphicsMemory":"high"})", "high"},
      {R"({})", ""},
      {R"({"graphicsMemory":null})", ""},
      {R"({"graphicsMemory":""})", "error: graphicsMemory must be default or high"},
      {R"({"graphicsMemory":"HIGH"})", "error: graphicsMemory must be default or high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool strict : {false, true}) {
      Manifest m;
      std::string got;
      try {
        json::Decode(c.text, m, json::DecodeOptions{.strict = strict});
        // Value() reads back "" when the member is absent or null.
        got = m.GraphicsMemory.Value();
      } catch (const Error& e) {
        got = std::string("error: ") + e.what();
      }
      EXPECT_EQ(got, c.want);
    }
  }
  // A number is the reader's own type error, not the profile's text.
  Manifest m;
  // A number fails in the reader's type check, so its message must differ from the profile's own
  // wording.
  try {
    json::Decode(R"({"graphicsMemory":5})", m);
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()), "graphicsMemory must be default or high");
  }
}

TEST(ManifestJsonTest, StrictDecodingRefusesUnknownMembersAtEveryLevel) {
  const char* cases[] = {
      R"({"extra":1})",
      R"({"services":[{"extra":1}]})",
      R"({"services":[{"host":{"extra":1}}]})",
      R"({"services":[{"mounts":[{"extra":1}]}]})",
      R"({"platforms":{"b":{"hardwareSets":[{"boot":{"extra":1}}]}}})",
      R"({"bootSplash":{"extra":1}})",
  };
  for (const char* text : cases) {
    Manifest m;
    // The same texts decode leniently even though they lack members that Validate needs, because
    // decoding alone runs no validation.
    EXPECT_THROW(json::DecodeStrict(text, m), Error) << text;
    Manifest lenient;
    EXPECT_NO_THROW(json::Decode(text, lenient)) << text;
  }
}

TEST(ManifestJsonTest, RoundTripKeepsBytes) {
  const std::string text =
      "{\"schemaVersion\":7,\"architecture\":\"arm64\",\"services\":[{\"startup\":\"manual\","
      "\"controls\":[\"b\"],\"name\":\"a\",\"image\":\"" +
      kImage + "\",\"health\":\"running\"},{\"startup\":\"disabled\",\"name\":\"b\",\"image\":\"" +
      kImage + "\",\"health\":\"running\"}],\"platforms\":{\"x\":{\"services\":[\"a\"]}}}";
  Manifest m;
  // At version 7, startup, controls and platforms are all accepted. Decoding strictly, validating
  // and encoding again must give back the same bytes, member order included.
  json::DecodeStrict(text, m);
  m.Validate();
  EXPECT_EQ(json::Encode(m), text);
}

}  // namespace
}  // namespace molv::protocol
