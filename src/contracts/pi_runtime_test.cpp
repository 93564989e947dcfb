/*
 * Checks the embedded Pi layout against fixed byte values and against six expected profiles, then
 * tests PiTarget lookups and the JSON output of profiles. The expected profiles live in one static
 * table, and the profile, target and copy tests all compare against it. Each test calls PiRuntime
 * afresh. The last test edits one result to show that later calls are not affected.
 */
#include "contracts/pi_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.h"

namespace molv::contracts {

// Found by gtest through argument-dependent lookup, so a failed profile comparison prints the
// profile as JSON rather than raw bytes.
void PrintTo(const PiProfile& v, std::ostream* os) { *os << json::Encode(v); }

namespace {

using UUIDs = std::map<std::string, std::string>;

// Built once on first use. Order matters because vector equality compares element by element, so
// the decoded list must keep this exact sequence.
const std::vector<PiProfile>& wantProfiles() {
  static const std::vector<PiProfile> profiles = {
      {"pi-3b-plus-sd", "raspberry-pi-3-b-plus", "sd", "molvex,raspberry-pi-3-b-plus-sd-v1", "",
       UUIDs{{"disk", "e5bc5712-0db0-5deb-be9e-ce7a9449fcf1"},
             {"selector", "ce7208ca-ed54-535a-9bd0-d20712abe5b9"},
             {"boot-a", "6633edb6-b8d5-5480-91f0-aff4f4383728"},
             {"boot-b", "e8b16ac8-5c8a-55c7-805e-b15068f6585e"},
             {"root-a", "20fd86b6-7544-5ce5-b000-8994f9f372a4"},
             {"root-b", "369e12dc-b724-5b22-a893-17bcfde9aebb"},
             {"config", "1ce7c7ad-b2fb-5a3a-b2d0-47ca5b92b1b1"},
             {"data", "54672ff0-de05-5296-85c1-44b95b806807"},
             {"application", "07386969-c067-5816-a4c0-028168af5052"}}},
      {"pi-zero-2w-sd", "raspberry-pi-zero-2-w", "sd", "molvex,raspberry-pi-zero-2-w-sd-v1", "",
       UUIDs{{"disk", "103ef322-625e-5773-9c9c-388a8621a5ed"},
             {"selector", "c02d6986-5160-5890-aa37-27b6d66d3a0d"},
             {"boot-a", "657e7aeb-0acc-5eb2-a5c8-199a0f2709d7"},
             {"boot-b", "fdc5ab2d-8bdf-5e65-835a-0a019b10b35c"},
             {"root-a", "e8c9edbb-0227-5a49-896a-5fd746a195bb"},
             {"root-b", "e5a00638-f2d8-551e-b796-7b24f6b267b2"},
             {"config", "e3e2ebdd-f48d-5eb7-bcf3-842f53ca4d1c"},
             {"data", "38040e90-7f19-56e4-ae47-ac860bcb1332"},
             {"application", "fdf4ee53-5a07-5385-80d1-e2862b643b8b"}}},
      {"pi-4-sd", "raspberry-pi-4", "sd", "molvex,raspberry-pi-4-sd-v1", "",
       UUIDs{{"disk", "c8fa32d7-00b7-5ac2-bc38-1b78c839bbec"},
             {"selector", "dc5e55c6-2427-5018-bada-f3af076735b6"},
             {"boot-a", "fcb7342f-80b2-5780-8ab3-2e3765b0a822"},
             {"boot-b", "a59593c7-c655-5b5d-81ef-1324ab7ac709"},
             {"root-a", "fd972a4a-8cae-5629-9219-3b938d55e306"},
             {"root-b", "f95f8499-a699-5207-b95a-d0429c50431b"},
             {"config", "0b400f4b-16a0-53d6-914e-5b3ea2ee3105"},
             {"data", "b49fbf41-aacb-5f92-ac04-33bf5f657069"},
             {"application", "ad56e279-aa86-59d7-957f-261d907f09ae"}}},
      {"pi-4-usb-nvme", "raspberry-pi-4", "nvme", "molvex,raspberry-pi-4-nvme-v1", "usb",
       UUIDs{{"disk", "2415232b-62d5-5cce-ba7a-548c3700388c"},
             {"selector", "94377c3c-f8fe-57db-8d36-0ff289d213f6"},
             {"boot-a", "9eda0c6c-68e1-550d-8d49-dbdfc38e5987"},
             {"boot-b", "6ec2316a-93a6-5064-a2ba-809c5ad0dd5b"},
             {"root-a", "e25adb17-6cab-515a-ad34-f5ac32e11d74"},
             {"root-b", "93115523-badd-56b9-8f36-30d3ac67930b"},
             {"config", "afbf6703-63f5-58b5-94d5-57b5fb9a6b66"},
             {"data", "3c45cd40-8bdd-5b1a-b203-38ec5158d8ad"},
             {"application", "cb3310f7-3ba5-5606-b4e2-c6f4ef52aa95"}}},
      {"pi-5-sd", "raspberry-pi-5", "sd", "molvex,raspberry-pi-5-sd-v1", "",
       UUIDs{{"disk", "8d956f6b-aaa2-5517-a812-ef0f96ae7583"},
             {"selector", "49db7a98-4e80-5e2a-964e-595db1851c59"},
             {"boot-a", "2996cbde-3fe9-53c4-a9ca-084e8f64ffe2"},
             {"boot-b", "acc117a2-f670-5d85-86d6-19d192ecced8"},
             {"root-a", "97ddf304-74c2-5d63-be5f-bf49c1ab4bf1"},
             {"root-b", "972c9bd2-fa7a-5bf6-a594-bbe93cfdbd9b"},
             {"config", "bca0dbf5-72d1-5a73-8f10-8b831ea5fc0c"},
             {"data", "d6513e11-7d7a-53ff-a3c0-e897ebc8bdf8"},
             {"application", "27167151-bc96-5abd-9a51-0d9a6b141cf0"}}},
      {"pi-5-pcie-nvme", "raspberry-pi-5", "nvme", "molvex,raspberry-pi-5-nvme-v1", "pcie",
       UUIDs{{"disk", "b6b44475-3cf4-5287-befd-4afc89d36ed5"},
             {"selector", "e8aa16aa-8cb7-59ab-8efe-8fe3242380c1"},
             {"boot-a", "8cdedde2-5513-5ecc-9d2e-9ace32684cae"},
             {"boot-b", "30dea35c-e671-59d7-8a28-242c94d6d181"},
             {"root-a", "b2e4c536-8d9f-5e68-9f32-870117703010"},
             {"root-b", "b06bdad0-867a-506a-9da0-e15cb84582cf"},
             {"config", "23514504-71b4-5007-bc95-83bae2b0e6cf"},
             {"data", "608e9049-7cb9-5090-a7f0-176e57bc38e2"},
             {"application", "46f8c061-1f36-5bb4-a4c7-e98510f351da"}}},
  };
  return profiles;
}

// The offsets chain together: 1048576 + 16777216 = 17825792 is the boot offset, 17825792 +
// 2×268435456 = 554696704 is the config offset, and 554696704 + 16777216 = 571473920 is the
// metadata offset.
TEST(HardwarePiRuntime, LayoutNumbers) {
  const PiLayout layout = PiRuntime();
  EXPECT_EQ(layout.SchemaVersion, 1);
  EXPECT_EQ(layout.Format, "pi-runtime-v1");
  // Each row carries the JSON key name, so a mismatch reports which field failed.
  const struct {
    const char* member;
    std::int64_t got;
    std::int64_t want;
  } numbers[] = {
      {"selectorOffsetBytes", layout.SelectorOffsetBytes, 1048576},
      {"selectorBytes", layout.SelectorBytes, 16777216},
      {"bootOffsetBytes", layout.BootOffsetBytes, 17825792},
      {"bootBytes", layout.BootBytes, 268435456},
      {"configOffsetBytes", layout.ConfigOffsetBytes, 554696704},
      {"configBytes", layout.ConfigBytes, 16777216},
      {"metadataOffsetBytes", layout.MetadataOffsetBytes, 571473920},
      {"metadataBytes", layout.MetadataBytes, 65536},
      {"rootOffsetBytes", layout.RootOffsetBytes, 603979776},
      {"rootBytes", layout.RootBytes, 4294967296},
      {"dataBytes", layout.DataBytes, 2147483648},
      {"tailBytes", layout.TailBytes, 1048576},
  };
  // EXPECT continues after a failure, so every mismatched field is reported in one run.
  for (const auto& n : numbers) EXPECT_EQ(n.got, n.want) << n.member;
}

// The decoded list must equal the table exactly, UUID maps included and in the same order.
TEST(HardwarePiRuntime, SixProfilesInOrder) { EXPECT_EQ(PiRuntime().Profiles, wantProfiles()); }

// Besides the six real pairs, the rows show that matching is exact. A different board, a change of
// case, a trailing space, a profile id used as the board, or empty strings all give none.
TEST(HardwarePiRuntime, Targets) {
  const struct {
    const char* board;
    const char* medium;
    const char* want;  // profile id, or nullptr for none
  } cases[] = {
      {"raspberry-pi-3-b-plus", "sd", "pi-3b-plus-sd"},
      {"raspberry-pi-zero-2-w", "sd", "pi-zero-2w-sd"},
      {"raspberry-pi-4", "sd", "pi-4-sd"},
      {"raspberry-pi-4", "nvme", "pi-4-usb-nvme"},
      {"raspberry-pi-5", "sd", "pi-5-sd"},
      {"raspberry-pi-5", "nvme", "pi-5-pcie-nvme"},
      {"nanopi-m5", "sd", nullptr},
      {"nanopi-m5", "nvme", nullptr},
      {"raspberry-pi-3-b-plus", "nvme", nullptr},
      {"Raspberry-Pi-4", "sd", nullptr},
      {"raspberry-pi-4", "SD", nullptr},
      {"raspberry-pi-4 ", "sd", nullptr},
      {"pi-4-sd", "sd", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with its board and medium, since the rows share one
    // loop.
    SCOPED_TRACE(std::string(c.board) + " on " + c.medium);
    const std::optional<PiProfile> found = PiTarget(c.board, c.medium);
    if (c.want == nullptr) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    // A missing profile ends the whole test here, because ASSERT returns from the test body.
    ASSERT_TRUE(found.has_value());
    // Catches a case id that appears nowhere in the expected table, which would otherwise pass
    // without comparing anything.
    bool matched = false;
    for (const PiProfile& want : wantProfiles()) {
      if (want.ID == c.want) {
        // Compares the whole profile, so any difference in UUID, transport or compatibility fails
        // here.
        EXPECT_EQ(*found, want);
        matched = true;
      }
    }
    EXPECT_TRUE(matched);
  }
}

// Transport is marked omit-empty, so the SD profile's empty value drops the key while the PCIe
// profile writes it.
TEST(HardwarePiRuntime, TransportIsLeftOutOnlyWhenEmpty) {
  // Dereferences without a check; the Targets test shows that this pair is found.
  const std::string sd = json::Encode(*PiTarget("raspberry-pi-5", "sd"));
  EXPECT_EQ(sd.find("transport"), std::string::npos) << sd;
  EXPECT_NE(json::Encode(*PiTarget("raspberry-pi-5", "nvme")).find(R"("transport":"pcie")"),
            std::string::npos);
}

// Changes a nested map, the list and a scalar in one result, then decodes again to show nothing is
// cached or shared between calls.
TEST(HardwarePiRuntime, EachCallIsANewLayout) {
  PiLayout layout = PiRuntime();
  layout.Profiles.front().UUIDs["disk"] = "changed";
  layout.Profiles.pop_back();
  layout.RootBytes = 0;
  const PiLayout again = PiRuntime();
  EXPECT_EQ(again.Profiles, wantProfiles());
  // 4294967296 is the decoded root size, untouched by setting RootBytes to zero above.
  EXPECT_EQ(again.RootBytes, 4294967296);
}

}  // namespace
}  // namespace molv::contracts
