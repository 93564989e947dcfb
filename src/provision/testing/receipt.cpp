#include "provision/testing/receipt.h"

#include <span>

#include "contracts/direct_nvme.h"
#include "core/context.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provision::testing {
namespace {

namespace pm = provisionmedia;

using molv::testing::kGiB;
std::span<const std::uint8_t> configBytes() {
  const std::string& config = pm::internal::kSharedConfig;
  return {reinterpret_cast<const std::uint8_t*>(config.data()), config.size()};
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

Artifact SDArtifact(const molv::testing::TempDir& dir) {
  const auto made = pm::internal::SharedSDArtifact(12 * kGiB);
  Artifact a{"sd", dir.File("sd.molv"), {}, "sd"};
  pm::internal::LinkShared(made.Path, a.Path);
  a.Receipt = CommonReceipt("nanopi-m5", "sd", made.Digest, made.Made.ImageBytes);
  a.Receipt["topology"] = "sd-runtime";
  a.Receipt["sd"] = objectOf(made.Made);
  a.Receipt["deviceAllowance"] = nullptr;
  return a;
}

Artifact PiArtifact(const molv::testing::TempDir& dir) {
  const pm::internal::Base& base =
      pm::internal::CachedBase(pm::internal::PiBaseShape("raspberry-pi-5", "nvme"));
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
  const pm::internal::Base& base = pm::internal::CachedBase(pm::internal::DirectBaseShape());
  const pm::DirectDescriptor descriptor{
      1, l.Format, base.Signed, l.BootFirmware, std::string(64, 'd')};
  Artifact a{"direct", dir.File("direct.molv"), {}, "direct"};
  const auto made = pm::internal::SharedDirectArtifact(11 * kGiB, descriptor);
  pm::internal::LinkShared(made.Path, a.Path);
  a.Receipt = CommonReceipt("nanopi-m5", "nvme", made.Digest, made.Made.ImageBytes);
  a.Receipt["topology"] = "nvme-direct";
  a.Receipt["direct"] = objectOf(made.Made);
  a.Receipt["deviceAllowance"] = 1000;
  a.Receipt["bootFirmware"] = descriptor.BootFirmware;
  a.Receipt["spiStaticSHA256"] = descriptor.SpiStaticSHA256;
  return a;
}

std::string PlanCheckError(const std::string& path, const json::Object& receipt) {
  platform::File file = platform::OpenRead(path);
  pm::FileReaderAt reader(file);
  return molv::testing::ErrorOf([&] {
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
