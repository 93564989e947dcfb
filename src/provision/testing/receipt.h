#pragma once

// Prepared artifacts and their receipts for the tests of this package: small installer images
// with hand-written receipts.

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

}  // namespace molv::provision::testing
