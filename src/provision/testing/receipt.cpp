/*
 * Builds fixed inputs for preparation tests: deterministic non-zero bytes, private files and
 * hand-written receipts. The installer receipt adds its preparation keys on top of the common set.
 */
#include "provision/testing/receipt.h"

#include "platform/file.h"
#include "privatefile/file.h"

namespace molv::provision::testing {

std::string Pattern(std::size_t n) {
  std::string out(n, '\0');
  // Each byte is between 1 and 251, so never zero, and i/4096 shifts the sequence for each
  // 4096-byte block: byte 0 is 1, byte 1 is 8 and byte 4096 is 60.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(1 + (i * 7 + i / 4096) % 251);
  return out;
}

void WritePrivate(const std::string& path, const std::string& text) {
  platform::File file = privatefile::Create(path);
  file.Write(text);
  file.Close();
}

json::Object CommonReceipt(const std::string& board, const std::string& medium,
                           const std::string& sha, std::int64_t imageBytes) {
  return {{"schemaVersion", 1},
          {"prepared", true},
          {"board", board},
          {"medium", medium},
          {"version", "2026.12.1"},
          {"releaseId", std::string(64, 'a')},
          {"baseSHA256", std::string(64, 'b')},
          {"imageSHA256", sha},
          {"imageBytes", imageBytes},
          {"privateProvisioningMedia", true},
          {"deviceKeysGenerated", false},
          {"sshKeysIncluded", false},
          {"physicalBootQualified", false}};
}

json::Object InstallerReceipt(const std::string& sha, std::int64_t imageBytes) {
  json::Object r = CommonReceipt("nanopi-m5", "nvme", sha, imageBytes);
  r["preparation"] = "fat16-v1";
  r["deviceAllowance"] = 7;
  r["targetSelector"] = json::Object{{"kind", "single-nvme"}, {"minimumBytes", 11'811'160'064}};
  return r;
}

}  // namespace molv::provision::testing
