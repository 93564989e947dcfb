#pragma once

// Prepared artifacts and their receipts for the tests of this package: small installer images
// with hand-written receipts, and full-size runtime artifacts made by the image builders from
// bases built once per machine.

#include <cstdint>
#include <string>

#include "core/json.h"
#include "testing/testing.h"

namespace molv::provision::testing {

// n bytes of a fixed non-zero pattern.
std::string Pattern(std::size_t n);

// Writes text to path as a new private file.
void WritePrivate(const std::string& path, const std::string& text);

// The keys every preparation writes, for an artifact of imageBytes with digest sha.
json::Object CommonReceipt(const std::string& board, const std::string& medium,
                           const std::string& sha, std::int64_t imageBytes);

// The receipt of a reusable installer (single-NVMe selector, allowance 7) for the artifact.
json::Object InstallerReceipt(const std::string& sha, std::int64_t imageBytes);

// A runtime artifact in a test's folder, with the receipt its preparation would write.
struct Artifact {
  std::string Name;
  std::string Path;
  json::Object Receipt;
  std::string PlanKey;  // "sd", "pi" or "direct"
};

// The runtime artifacts are linked into the test's folder from those that every test process
// shares (provisionmedia::internal::Shared), so that their receipts sit beside them.
// A standalone SD artifact for a 12 GiB card, unlimited allowance.
Artifact SDArtifact(const molv::testing::TempDir& dir);
// A Raspberry Pi 5 artifact for a 12 GiB NVMe drive (topology "nvme-direct"), allowance 3.
Artifact PiArtifact(const molv::testing::TempDir& dir);
// A NanoPi M5 direct artifact for the smallest drive (11 GiB), allowance 1000.
Artifact DirectArtifact(const molv::testing::TempDir& dir);

// What the plan check of receipt's plan says about the artifact at path.
std::string PlanCheckError(const std::string& path, const json::Object& receipt);

}  // namespace molv::provision::testing
