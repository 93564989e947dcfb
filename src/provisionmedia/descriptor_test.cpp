/*
 * Checks Validate against a table of single changes to a sound descriptor, each expecting one
 * exact error text or none. Some cases break two rules at once so that the order of the checks is
 * fixed: layout first, then identity, then the partition UUID. Each case starts from a fresh copy
 * of the sound descriptor.
 */
#include "provisionmedia/descriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

// Meets every rule: schema 1, offset 1 MiB, a 16 MiB volume, an image size that is a whole number
// of 512-byte sectors, lower-case 64-digit hex digest and release id, and a lower-case UUID.
Descriptor sound() {
  Descriptor d;
  json::Decode(R"({"schemaVersion":1,"format":"fat16-v1","imageBytes":10772021248,
    "imageSHA256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "offsetBytes":1048576,"bytes":16777216,
    "partitionUUID":"e4b62554-1b32-4d2f-a657-75ca30050011",
    "factoryReleaseId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})",
               d);
  return d;
}

TEST(DescriptorTest, ValidateInOrder) {
  const std::string layout = "unsupported signed configuration-partition layout";
  const std::string identity = "signed configuration-partition identity required";
  const std::string uuid = "invalid configuration partition UUID";
  struct Case {
    std::string name;
    std::function<void(Descriptor&)> change;
    std::string error;
  };
  // 16794112 is the 16 MiB volume plus 16896 bytes (33 sectors), so "last offset" puts the
  // partition that far before the image's end and is accepted, while one sector later is refused.
  const std::vector<Case> cases = {
      {"sound", [](Descriptor&) {}, "(no error)"},
      {"upper-case partition UUID",
       [](Descriptor& d) { d.PartitionUUID = "E4B62554-1B32-4D2F-A657-75CA30050011"; },
       "(no error)"},
      {"schema 2", [](Descriptor& d) { d.SchemaVersion = 2; }, layout},
      {"format", [](Descriptor& d) { d.Format = "fat16-v2"; }, layout},
      {"bytes", [](Descriptor& d) { d.Bytes = 16777216 + 512; }, layout},
      {"18 MiB image", [](Descriptor& d) { d.ImageBytes = 18874368; }, "(no error)"},
      {"image below 18 MiB", [](Descriptor& d) { d.ImageBytes = 18874368 - 512; }, layout},
      {"64 GiB image", [](Descriptor& d) { d.ImageBytes = std::int64_t{1} << 36; }, "(no error)"},
      {"image above 64 GiB",
       [](Descriptor& d) { d.ImageBytes = (std::int64_t{1} << 36) + 512; },
       layout},
      {"image not in sectors", [](Descriptor& d) { d.ImageBytes += 1; }, layout},
      {"offset below 1 MiB", [](Descriptor& d) { d.OffsetBytes = 1048576 - 512; }, layout},
      {"offset not in sectors", [](Descriptor& d) { d.OffsetBytes += 1; }, layout},
      {"last offset", [](Descriptor& d) { d.OffsetBytes = d.ImageBytes - 16794112; }, "(no error)"},
      {"offset a sector past the last",
       [](Descriptor& d) { d.OffsetBytes = d.ImageBytes - 16794112 + 512; },
       layout},
      {"layout before identity",
       [](Descriptor& d) {
         // Breaks a layout rule and an identity rule together; the layout error is expected, so
         // layout is checked first.
         d.Format = "";
         d.ImageSHA256 = "";
       },
       layout},
      {"image digest in upper case",
       [](Descriptor& d) {
         // Unlike the partition UUID, which passes in upper case, the digest must be lower-case
         // hex.
         d.ImageSHA256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
       },
       identity},
      {"image digest short", [](Descriptor& d) { d.ImageSHA256.pop_back(); }, identity},
      {"factory release not hex", [](Descriptor& d) { d.FactoryReleaseId[3] = 'g'; }, identity},
      {"identity before the UUID",
       [](Descriptor& d) {
         // Breaks identity and the UUID together; identity must win.
         d.FactoryReleaseId = "";
         d.PartitionUUID = "";
       },
       identity},
      {"partition UUID", [](Descriptor& d) { d.PartitionUUID = "e4b62554"; }, uuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copy each time, so one case's change never leaks into the next.
    Descriptor d = sound();
    c.change(d);
    // "(no error)" marks a case that must pass Validate.
    EXPECT_EQ(testing::ErrorOf([&] { d.Validate(); }), c.error);
  }
}

}  // namespace
}  // namespace molv::provisionmedia
