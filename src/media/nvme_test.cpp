/*
 * Tests the rules of an external NVMe identity by applying one change at a time to an accepted
 * enclosure record and comparing the message that Validate throws. It then checks that this
 * build's list and inspect calls fail with their own fixed messages, and that JSON encoding writes
 * every member even when it holds its default value.
 */
#include "media/nvme.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/testing.h"

namespace molv::media {
namespace {

using molv::testing::ErrorOf;

// kExact is the message for a value outside the accepted identity: platform, device name, size,
// transport, schema or an empty serial. kInvalid is the message for text that is too long or holds
// a line feed, return or NUL.
constexpr std::string_view kExact = "expected an exact supported external NVMe/enclosure identity";
constexpr std::string_view kInvalid = "invalid external NVMe identity";

ProvisionNVMeMedia enclosure() {
  // The size 500 * 1000 * 1000 * 1000 / 512 * 512 rounds down to whole 512-byte sectors;
  // 500000000000 divides evenly, so it stays 500000000000, and "not whole sectors" adds 1 to break
  // that.
  return {.SchemaVersion = 1,
          .Platform = "darwin",
          .Device = "/dev/disk4",
          .Bytes = std::int64_t{500} * 1000 * 1000 * 1000 / 512 * 512,
          .Serial = "S5GXNX0T",
          .Product = "Samsung SSD 980",
          .TreePath = "IOService:/AppleARMPE/usb/disk4",
          .Generation = "boot-1/attach-3",
          .Transport = "USB"};
}

struct nvmeIdentityCase {
  std::string name;
  std::function<void(ProvisionNVMeMedia&)> change;
  // One case mutates the baseline and names the message it expects; an empty want means Validate
  // must not throw.
  std::string_view want;  // empty: accepted
};

TEST(ProvisionNVMeMedia, Validate) {
  // Both size bounds are inclusive: 17592186044416 and 11811160064 pass, and 17592186044928 and
  // 11811159552, one 512-byte sector beyond each, fail. A serial of 2048 bytes passes and one of
  // 2049 does not.
  const std::vector<nvmeIdentityCase> cases = {
      {"enclosure as found", [](ProvisionNVMeMedia&) {}, {}},
      {"thunderbolt", [](ProvisionNVMeMedia& m) { m.Transport = "Thunderbolt"; }, {}},
      {"largest drive", [](ProvisionNVMeMedia& m) { m.Bytes = 17592186044416; }, {}},
      {"smallest drive", [](ProvisionNVMeMedia& m) { m.Bytes = 11811160064; }, {}},
      {"past the largest", [](ProvisionNVMeMedia& m) { m.Bytes = 17592186044928; }, kExact},
      {"below the smallest", [](ProvisionNVMeMedia& m) { m.Bytes = 11811159552; }, kExact},
      {"not whole sectors", [](ProvisionNVMeMedia& m) { m.Bytes += 1; }, kExact},
      {"windows host", [](ProvisionNVMeMedia& m) { m.Platform = "windows"; }, kExact},
      {"linux host", [](ProvisionNVMeMedia& m) { m.Platform = "linux"; }, kExact},
      {"disk 0", [](ProvisionNVMeMedia& m) { m.Device = "/dev/disk0"; }, kExact},
      {"leading zero", [](ProvisionNVMeMedia& m) { m.Device = "/dev/disk04"; }, kExact},
      {"a slice", [](ProvisionNVMeMedia& m) { m.Device = "/dev/disk4s1"; }, kExact},
      {"lower-case usb", [](ProvisionNVMeMedia& m) { m.Transport = "usb"; }, kExact},
      {"schema 2", [](ProvisionNVMeMedia& m) { m.SchemaVersion = 2; }, kExact},
      {"no serial", [](ProvisionNVMeMedia& m) { m.Serial.clear(); }, kExact},
      {"long serial", [](ProvisionNVMeMedia& m) { m.Serial.assign(2049, 'S'); }, kInvalid},
      {"serial of 2048", [](ProvisionNVMeMedia& m) { m.Serial.assign(2048, 'S'); }, {}},
      {"product with a line feed", [](ProvisionNVMeMedia& m) { m.Product += "\nx"; }, kInvalid},
      {"tree path with a NUL",
       [](ProvisionNVMeMedia& m) { m.TreePath += std::string(1, '\0'); },
       kInvalid},
      {"generation with a return", [](ProvisionNVMeMedia& m) { m.Generation += "\r"; }, kInvalid},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh baseline, so one case's change never leaks into the next.
    ProvisionNVMeMedia m = enclosure();
    c.change(m);
    EXPECT_EQ(ErrorOf([&] { m.Validate(); }), c.want.empty() ? "(no error)" : std::string(c.want))
        << c.name;
  }
}

TEST(ProvisionNVMeMedia, ThisBuildHasNoHostSide) {
  const Context ctx = Context::Background();
  // Listing and inspecting fail with different messages, so each call is checked on its own.
  EXPECT_EQ(ErrorOf([&] { listDirectNVMeMedia(ctx); }),
            "direct NVMe media admission awaits the portable writer integration; save a "
            "capacity-bound .molv plan");
  EXPECT_EQ(ErrorOf([&] { inspectDirectNVMeMedia(ctx, "/dev/disk4"); }),
            "native direct NVMe writer is not qualified on this host");
}

TEST(ProvisionNVMeMedia, EveryMemberIsWritten) {
  // A default-constructed record must still encode all nine keys with zero or empty values, since
  // none of its members is marked to be omitted.
  ProvisionNVMeMedia m;
  EXPECT_EQ(json::Encode(m),
            R"({"schemaVersion":0,"platform":"","device":"","bytes":0,"serial":"","product":"",)"
            R"("treePath":"","generation":"","transport":""})");
}

}  // namespace
}  // namespace molv::media
