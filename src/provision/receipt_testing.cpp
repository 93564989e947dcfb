/*
 * Builds test fixtures for provisioning receipts. cachedBase creates one XZ-compressed base image
 * per layout and keeps it on disk and in memory. SDArtifact, PiArtifact and DirectArtifact each
 * prepare a medium from that base into a temporary folder and pair it with a receipt. The receipt
 * holds the common fields from CommonReceipt plus the plan as JSON. PlanCheckError reopens a
 * prepared file and runs the matching plan check against the plan decoded back out of a receipt,
 * returning what ErrorOf reports.
 */
#include "provision/receipt_testing.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/context.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/runtime_testing.h"
#include "provisionmedia/sd.h"

namespace molv::provision::testing {
namespace {

namespace fs = std::filesystem;
namespace pm = provisionmedia;

// 1 << 30 is 1,073,741,824 bytes, so the 12 * kGiB requests below ask for 12,884,901,888 bytes.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
const std::string kFactory = std::string(32, 'f') + std::string(32, '0');
const std::string kConfig = R"({"schemaVersion":1,"device":"receipt test"})";

// Describes one base image: its size, the byte offsets of its config, metadata and data regions,
// its partition tables and metadata magic. Name keys both caches, so two specs must not share a
// Name unless they are identical.
struct BaseSpec {
  std::string Name;
  std::int64_t ImageBytes = 0;
  std::int64_t ConfigOffset = 0;
  std::int64_t MetadataOffset = 0;
  std::int64_t DataOffset = 0;
  std::string ConfigUUID;
  pm::GPTAreas Tables;
  std::string_view Magic;
};

// Path is the cached .img.xz file. Signed is the descriptor the prepare calls accept for that
// base, built from the image's SHA-256.
struct Base {
  std::string Path;
  pm::Descriptor Signed;
};

// Built once per machine under the system's temporary folder, so every run after the first finds
// the bases ready.
const Base& cachedBase(const BaseSpec& shape) {
  // The in-process map is guarded by mu, so concurrent callers in one process build each base at
  // most once. Entries are never removed.
  static std::mutex mu;
  static std::map<std::string, Base> built;
  std::lock_guard lock(mu);
  if (auto it = built.find(shape.Name); it != built.end()) return it->second;
  const fs::path dir =
      fs::temp_directory_path() / ("molv-receipt-bases-v1-" + std::to_string(::geteuid()));
  fs::create_directories(dir);
  const fs::path xz = dir / (shape.Name + ".img.xz");
  const fs::path sum = dir / (shape.Name + ".sha256");
  std::string sha;
  // The checksum is read only when both files exist. Otherwise sha stays empty and the base is
  // rebuilt.
  if (fs::exists(xz) && fs::exists(sum)) std::ifstream(sum) >> sha;
  // Any sum that is not 64 characters long, such as a missing or truncated file, forces a rebuild.
  if (sha.size() != 64) {
    // The process ID in the temporary names keeps two processes building the same base from
    // writing the same temporary files.
    const std::string tag = "." + std::to_string(::getpid()) + ".tmp";
    const fs::path tmp = dir / (shape.Name + tag);
    const fs::path tmpSum = dir / (shape.Name + ".sum" + tag);
    fs::remove(tmp);
    // The image writer takes unsigned sizes and offsets, while the spec stores them signed.
    const auto u = [](std::int64_t n) { return static_cast<std::uint64_t>(n); };
    const std::string payload = R"({"id":")" + kFactory + R"(","release":"2026.12"})";
    sha = pm::internal::WriteXZImage(
        tmp.string(),
        u(shape.ImageBytes),
        pm::internal::BaseRegions(shape.Tables,
                                  u(shape.ImageBytes),
                                  u(shape.ConfigOffset),
                                  u(shape.MetadataOffset),
                                  pm::internal::Envelope(shape.Magic, payload),
                                  u(shape.DataOffset)));
    // The sum is renamed into place only after the image. A run that stops between the two renames
    // leaves no sum, and the next run rebuilds.
    std::ofstream(tmpSum) << sha << "\n";
    fs::rename(tmp, xz);
    fs::rename(tmpSum, sum);
  }
  // std::map nodes never move, so the returned reference stays valid after later insertions.
  return built[shape.Name] = {
             xz.string(),
             pm::internal::BaseDescriptor(
                 shape.ImageBytes, sha, shape.ConfigOffset, shape.ConfigUUID, kFactory)};
}

// Views the static kConfig buffer, which outlives every caller.
std::span<const std::uint8_t> configBytes() {
  return {reinterpret_cast<const std::uint8_t*>(kConfig.data()), kConfig.size()};
}

template <typename T>
json::Object objectOf(const T& record) {
  return json::Parse(json::Encode(record)).GetObject();
}

template <typename T>
T recordOf(const json::Value& value) {
  T out;
  json::Decode(json::Encode(value), out);
  return out;
}

}  // namespace

std::string Pattern(std::size_t n) {
  std::string out(n, '\0');
  // Every byte falls in 1..251, so the pattern never contains a zero byte. The i / 4096 term
  // shifts each 4096-byte block. For example, i = 1 gives 8, and i = 4096 gives 1 + 28673 % 251 =
  // 60.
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
  // Fixed values for every artifact's receipt. Only board, medium, the image SHA-256 and the byte
  // count come from the caller.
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

Artifact SDArtifact(const molv::testing::TempDir& dir) {
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  const Base& base = cachedBase({"sd",
                                 l.ImageBytes(),
                                 l.ConfigOffsetBytes,
                                 l.MetadataOffsetBytes,
                                 l.DataOffsetBytes,
                                 l.ConfigUUID,
                                 pm::SDGPT(l.ImageBytes(), 0),
                                 pm::kSDMetadataMagic});
  // The receipt starts empty and is filled only after preparation, because it needs the returned
  // SHA-256 and plan.ImageBytes.
  Artifact a{"sd", dir.File("sd.molv"), {}, "sd"};
  pm::SDPlan plan;
  const std::string sha = pm::PrepareSD(
      Context::Background(), base.Path, a.Path, 12 * kGiB, "", base.Signed, configBytes(), 0, plan);
  // imageBytes comes from the prepared plan, not from the base layout.
  a.Receipt = CommonReceipt("nanopi-m5", "sd", sha, plan.ImageBytes);
  a.Receipt["topology"] = "sd-runtime";
  a.Receipt["sd"] = objectOf(plan);
  a.Receipt["deviceAllowance"] = nullptr;
  return a;
}

Artifact PiArtifact(const molv::testing::TempDir& dir) {
  const contracts::PiLayout l = contracts::PiRuntime();
  const contracts::PiProfile p = *contracts::PiTarget("raspberry-pi-5", "nvme");
  // The data region begins right after two RootBytes-sized regions that start at RootOffsetBytes.
  // The cache name includes the profile ID, so each Pi profile gets its own base.
  const Base& base = cachedBase({"pi-" + p.ID,
                                 l.ImageBytes(),
                                 l.ConfigOffsetBytes,
                                 l.MetadataOffsetBytes,
                                 l.RootOffsetBytes + 2 * l.RootBytes,
                                 p.UUIDs.at("config"),
                                 pm::PiGPT("raspberry-pi-5", "nvme", l.ImageBytes(), 0),
                                 pm::kPiMetadataMagic});
  Artifact a{"pi", dir.File("pi.molv"), {}, "pi"};
  pm::PiPlan plan;
  const std::string sha = pm::PreparePi(Context::Background(),
                                        base.Path,
                                        a.Path,
                                        "raspberry-pi-5",
                                        12 * kGiB,
                                        base.Signed,
                                        "nvme",
                                        configBytes(),
                                        "",
                                        0,
                                        plan);
  a.Receipt = CommonReceipt("raspberry-pi-5", "nvme", sha, plan.ImageBytes);
  a.Receipt["topology"] = "nvme-direct";
  a.Receipt["pi"] = objectOf(plan);
  a.Receipt["deviceAllowance"] = 3;
  return a;
}

Artifact DirectArtifact(const molv::testing::TempDir& dir) {
  const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
  const Base& base = cachedBase({"direct",
                                 l.ImageBytes(),
                                 l.ConfigOffsetBytes,
                                 l.MetadataOffsetBytes,
                                 l.RootOffsetBytes + 2 * l.RootBytes,
                                 l.ConfigUUID,
                                 pm::DirectGPT(l.ImageBytes()),
                                 pm::kDirectMetadataMagic});
  // Wraps the cached base's signed descriptor together with the layout's format and boot firmware
  // for PrepareDirect.
  const pm::DirectDescriptor descriptor{
      1, l.Format, base.Signed, l.BootFirmware, std::string(64, 'd')};
  Artifact a{"direct", dir.File("direct.molv"), {}, "direct"};
  pm::DirectPlan plan;
  const std::string sha = pm::PrepareDirect(
      Context::Background(), base.Path, a.Path, 12 * kGiB, descriptor, configBytes(), plan);
  a.Receipt = CommonReceipt("nanopi-m5", "nvme", sha, plan.ImageBytes);
  a.Receipt["topology"] = "nvme-direct";
  a.Receipt["direct"] = objectOf(plan);
  a.Receipt["deviceAllowance"] = 1000;
  // bootFirmware and spiStaticSHA256 are copied from the same descriptor used to prepare the
  // image, so the receipt agrees with the file.
  a.Receipt["bootFirmware"] = descriptor.BootFirmware;
  a.Receipt["spiStaticSHA256"] = descriptor.SpiStaticSHA256;
  return a;
}

std::string PlanCheckError(const std::string& path, const json::Object& receipt) {
  platform::File file = platform::OpenRead(path);
  pm::FileReaderAt reader(file);
  return molv::testing::ErrorOf([&] {
    // Chooses the check by which plan key the receipt holds. "pi" wins over "sd", and "direct" is
    // used only when neither is present. All decoding happens inside the lambda handed to ErrorOf.
    if (auto it = receipt.find("pi"); it != receipt.end()) {
      pm::CheckPiPlan(reader, recordOf<pm::PiPlan>(it->second));
    } else if (auto sd = receipt.find("sd"); sd != receipt.end()) {
      pm::CheckSDPlan(reader, recordOf<pm::SDPlan>(sd->second));
    } else {
      pm::CheckDirectPlan(reader, recordOf<pm::DirectPlan>(receipt.at("direct")));
    }
  });
}

}  // namespace molv::provision::testing
