/*
 * Checks validProvisionImageLength against a table of lengths, with and without a preload
 * descriptor. Here kInstallerBytes works out to 8641314816, which is 16777216 more than the
 * earlier installer length.
 */
#include "provisionapp/image_length.h"

#include <gtest/gtest.h>

#include <string>

namespace molv::provisionapp {
namespace {

// Root offset + root + configuration + tail of the installer layout.
constexpr std::int64_t kInstallerBytes = 33554432 + 8589934592 + 16777216 + 1048576;

// A descriptor in the preload format with well-formed hash and release fields, so only the offset
// and size vary between rows.
Descriptor preloadAt(std::int64_t offset, std::int64_t bytes) {
  return {.SchemaVersion = 1,
          .Format = std::string(kPreloadFormat),
          .OffsetBytes = offset,
          .Bytes = bytes,
          .SHA256 = std::string(64, 'a'),
          .ReleaseID = std::string(64, 'b')};
}

TEST(ImageLength, AcceptsOnlyTheInstallerLengths) {
  const std::int64_t preload = 1 << 20;
  // This descriptor is placed and sized correctly, so its false result can only come from Validate
  // refusing the changed format.
  Descriptor broken = preloadAt(kInstallerBytes, preload);
  broken.Format = "other";
  struct LengthCase {
    std::int64_t bytes;
    std::optional<Descriptor> application;
    bool valid;
  } cases[] = {
      {kInstallerBytes, std::nullopt, true},
      {kEarlierInstallerBytes, std::nullopt, true},
      {kInstallerBytes + 1, std::nullopt, false},
      {kInstallerBytes - 512, std::nullopt, false},
      {0, std::nullopt, false},
      {kInstallerBytes + preload, preloadAt(kInstallerBytes, preload), true},
      {kInstallerBytes + preload + 512, preloadAt(kInstallerBytes, preload), false},
      {kInstallerBytes, preloadAt(kInstallerBytes, preload), false},
      // The earlier length carries no preload.
      {kEarlierInstallerBytes + preload, preloadAt(kEarlierInstallerBytes, preload), false},
      {kInstallerBytes + 512 + preload, preloadAt(kInstallerBytes + 512, preload), false},
      {kInstallerBytes + preload, broken, false},
  };
  // The streamed length and preload flag identify the failing row, since the rows carry no names.
  for (const auto& c : cases) {
    EXPECT_EQ(validProvisionImageLength(c.bytes, c.application), c.valid)
        << c.bytes << (c.application ? " with preload" : "");
  }
}

}  // namespace
}  // namespace molv::provisionapp
