/*
 * Checks a prepared disk image against the JSON receipt saved beside it as image + ".json", and
 * decides which burn topologies a signed release can serve. readPreparedImage works in a fixed
 * order: private-file checks on both paths, a bounded read and decode of the receipt, rules on
 * single members, validateTopology's rules for each topology, a hash of the whole artifact, and
 * last the plan checks that read the image. Every structural refusal therefore comes before any
 * large read. guidedTopology and guidedRelease look only at a release's provisioning capabilities.
 * They decode its descriptors with descriptorOf and turn a thrown Error into false with passes.
 */
#include "provision/receipt.h"

#include "contracts/hardware.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/error.h"
#include "crypto/file_hash.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/reader.h"

namespace molv::provision {
namespace {

constexpr std::string_view kSDRuntime = "sd-runtime";
constexpr std::string_view kNVMeDirect = "nvme-direct";
constexpr std::string_view kNVMeProvisioner = "nvme-provisioner";
constexpr std::string_view kM5 = "nanopi-m5";

bool allowanceSet(const op::deviceAllowance& a) {
  // An absent member decodes to 0 and fails here. The values 1 and 1000 pass, 0 and 1001 do not,
  // and an unlimited allowance passes whatever Value holds.
  return a.Unlimited() || (a.Value() >= 1 && a.Value() <= 1000);
}

template <typename Plan>
bool validPlan(const Plan& plan) {
  // Turns the plan's own refusal into false, so the refusal joins the caller's need condition and
  // reports the caller's message.
  try {
    plan.Validate();
    return true;
  } catch (const Error&) {
    return false;
  }
}

void need(bool ok, const char* message) {
  if (!ok) throw Error(message);
}

void validatePreparedPi(const provisionPrepared& r) {
  constexpr const char* kInvalid = "invalid prepared Pi runtime topology";
  const provisionmedia::PiPlan& pi = *r.Pi;
  // The Pi plan must agree with the receipt on board, medium and length. No other plan, exact
  // target, selector or observer may sit beside it.
  need(validPlan(pi) && pi.Board == r.Board && pi.Medium == r.Medium, kInvalid);
  need(pi.ImageBytes == r.ImageBytes && !r.SD && !r.Direct && !r.Target && !r.TargetSelector &&
           !r.Observer && allowanceSet(r.DeviceAllowance),
       kInvalid);
  // isPiPlan admits only sd-runtime and nvme-direct, so a Pi receipt named nvme-provisioner or
  // left without a topology stops here.
  need(isPiPlan(r.Board, r.Topology), kInvalid);
  // The sd medium and the sd-runtime topology go together. A raspberry-pi-4 receipt on sd named
  // nvme-direct fails here, although isPiPlan accepts that pair.
  need((r.Medium == "sd") == (r.Topology == kSDRuntime), kInvalid);
  need(r.Application.has_value() == (pi.ApplicationBytes != 0), kInvalid);
  if (r.Application) {
    // The preload must start kBackupGPTBytes before the end of the runtime image. An offset 512
    // bytes earlier is refused.
    need(r.Application->Bytes == pi.ApplicationBytes &&
             r.Application->OffsetBytes + kBackupGPTBytes == contracts::PiRuntime().ImageBytes(),
         "Pi preload source extent differs");
  }
}

void validateStandaloneSD(const provisionPrepared& r) {
  const provisionmedia::SDPlan& sd = *r.SD;
  need(validPlan(sd) && sd.ImageBytes == r.ImageBytes && r.Medium == "sd" && !r.Direct &&
           !r.Target && !r.TargetSelector && !r.Observer && allowanceSet(r.DeviceAllowance),
       "invalid standalone SD write plan");
  const bool extent = r.Application.has_value() == (sd.ApplicationBytes != 0) &&
                      (!r.Application || (r.Application->Bytes == sd.ApplicationBytes &&
                                          r.Application->OffsetBytes + kBackupGPTBytes ==
                                              contracts::SDRuntime().ImageBytes()));
  need(extent, "standalone SD application extent differs");
}

void validateTopology(const provisionPrepared& r) {
  // Order matters. A Pi plan claims the receipt whatever its topology, so a Pi receipt named
  // nvme-provisioner is refused as a Pi receipt. The last branch takes the installer, which has no
  // topology, and also any unknown name; readPreparedImage refuses unknown names after this
  // returns.
  if (r.Pi) {
    validatePreparedPi(r);
  } else if (r.Topology == kSDRuntime) {
    need(r.SD.has_value(), "invalid standalone SD write plan");
    validateStandaloneSD(r);
  } else if (r.SD || r.Medium == "sd") {
    throw Error("SD plan on another topology");
  } else if (r.Topology == kNVMeDirect) {
    need(r.Direct && validPlan(*r.Direct) && r.Direct->ImageBytes == r.ImageBytes && !r.Target &&
             !r.TargetSelector && allowanceSet(r.DeviceAllowance),
         "invalid direct NVMe write-plan receipt");
  } else {
    need(!r.Direct, "ambiguous direct write plan on another topology");
    if (r.Medium == "nvme") {
      if (r.Target) {
        r.Target->validate();
      } else {
        // Without an exact target, the selector must be exactly single-nvme at
        // kSingleNVMeMinimumBytes. One byte more, another kind or a missing allowance is refused.
        // An exact target needs no allowance.
        need(r.TargetSelector && r.TargetSelector->Kind == kSingleNVMe &&
                 r.TargetSelector->MinimumBytes == kSingleNVMeMinimumBytes &&
                 allowanceSet(r.DeviceAllowance),
             "prepared NVMe image lacks its installation policy");
      }
    }
  }
}

template <typename Plan, typename Check>
void checkPlan(const std::string& image, const Plan& plan, Check check) {
  platform::File file = platform::OpenReadNoWait(image);
  provisionmedia::FileReaderAt reader(file);
  check(reader, plan);
}

// A capability descriptor of the release as the preparations decode it; none when absent or not
// a descriptor at all.
template <typename T>
std::optional<T> descriptorOf(const json::Raw& raw) {
  if (raw.Empty()) return std::nullopt;
  T out;
  try {
    json::Decode(raw.Text(), out);
  } catch (const Error&) {
    return std::nullopt;
  }
  return out;
}

template <typename F>
bool passes(F f) {
  // Only Error becomes false; other exceptions pass through.
  try {
    f();
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

provisionPrepared readPreparedImage(const Context& ctx, const std::string& image) {
  const std::string receiptPath = image + ".json";
  // Both paths are checked before anything is read, so a missing image is reported even when the
  // receipt is not JSON.
  privatefile::CheckFile(image);
  privatefile::CheckFile(receiptPath);

  std::string text;
  {
    platform::File file = platform::OpenReadNoWait(receiptPath);
    // Refuses a large receipt from its size alone, before reading it. A receipt of exactly
    // kMaxReceiptBytes passes; one byte more fails.
    need(platform::Stat(file).Size <= kMaxReceiptBytes, "image receipt exceeds bounds");
    platform::BoundedRead read = platform::ReadBounded(file, kMaxReceiptBytes);
    // The receipt may have grown since its size was read.
    need(!read.OverLimit, "image receipt exceeds bounds");
    text = std::move(read.Data);
  }

  constexpr const char* kUnverified = "verified image receipt required";
  provisionPrepared r;
  // Every decode failure, including a type mismatch or an allowance out of range, is reported with
  // the single message kUnverified.
  try {
    json::Decode(text, r);
  } catch (const Error&) {
    throw Error(kUnverified);
  }
  need(r.SchemaVersion == 1 && r.Prepared && provisionmedia::validHash(r.ImageSHA256) &&
           r.ImageBytes > 0,
       kUnverified);

  if (r.Application) {
    r.Application->Validate();
    // SD and Pi plans check where their preload sits in validateTopology. For any other receipt
    // the preload must end exactly at the image's end, for example offset 2 MiB plus 1 MiB in a 3
    // MiB image.
    need(!r.ApplicationVersion.empty() &&
             (r.SD || r.Pi || r.Application->OffsetBytes + r.Application->Bytes == r.ImageBytes),
         "application preload receipt differs");
  }
  // The result is discarded. The call is made so that a malformed observer capability refuses the
  // receipt here.
  if (r.Observer) r.Observer->secret();

  bool known = false;
  // The board and medium must together match one hardware profile.
  for (const contracts::Hardware& h : contracts::Profiles()) {
    known = known || (h.Board == r.Board && h.Medium == r.Medium);
  }
  need(known && !r.Version.empty() && !(r.Target && r.TargetSelector),
       "unsupported or ambiguous prepared image topology");

  validateTopology(r);
  // Runs after validateTopology, so an installer receipt named nvme-provisioner passes the
  // topology rules and is refused here.
  need(r.Topology.empty() || r.Topology == kNVMeDirect || r.Topology == kSDRuntime,
       "unknown prepared topology");
  // Any board other than the NanoPi M5 must carry a Pi plan.
  need(r.Board == kM5 || r.Pi.has_value(), "Pi runtime requires its own write plan");

  bool matches = false;
  try {
    const crypto::FileHashResult hash = crypto::fileHash(ctx, image);
    // Both digest and length must match.
    matches = !hash.Error && hash.Hex == r.ImageSHA256 &&
              hash.Bytes == static_cast<std::uint64_t>(r.ImageBytes);
  } catch (const ContextError&) {
    throw;
  } catch (const Error&) {
    // Any failure to read the artifact means it can no longer be trusted to be the one hashed.
  }
  need(matches, "saved image no longer matches its verified receipt");

  if (r.Pi) checkPlan(image, *r.Pi, provisionmedia::CheckPiPlan);
  if (r.SD) checkPlan(image, *r.SD, provisionmedia::CheckSDPlan);
  if (r.Direct) checkPlan(image, *r.Direct, provisionmedia::CheckDirectPlan);
  return r;
}

bool isPiPlan(std::string_view board, std::string_view topology) {
  // The topology fixes which medium is looked up. For example, raspberry-pi-3-b-plus is true for
  // sd-runtime and false for nvme-direct.
  if (topology != kSDRuntime && topology != kNVMeDirect) return false;
  return contracts::PiTarget(board, topology == kNVMeDirect ? "nvme" : "sd").has_value();
}

bool guidedTopology(std::string_view topology, const provisionRelease& release) {
  const auto& caps = release.Provisioning;
  // Whether the release is a Pi release follows from its own board and medium. The requested
  // topology only has to match that medium afterwards.
  if (contracts::PiTarget(release.Board, release.Medium)) {
    if (!caps || caps->SchemaVersion != 1 || caps->TargetSelection != "pi-runtime-v1") {
      return false;
    }
    const auto descriptor = descriptorOf<provisionmedia::Descriptor>(caps->Configuration);
    // The descriptor must also fit this release's board and medium, so a Pi 4 release holding a Pi
    // 5 descriptor is refused.
    if (!descriptor || !passes([&] {
          provisionmedia::ValidatePiDescriptor(release.Board, release.Medium, *descriptor);
        })) {
      return false;
    }
    return (release.Medium == "sd" && topology == kSDRuntime) ||
           (release.Medium == "nvme" && topology == kNVMeDirect);
  }
  if (topology == kSDRuntime) {
    if (release.Board != kM5 || release.Medium != "sd" || !caps || caps->SchemaVersion != 1 ||
        caps->TargetSelection != "self-sd-v1") {
      return false;
    }
    const auto descriptor = descriptorOf<provisionmedia::Descriptor>(caps->Configuration);
    return descriptor && passes([&] { provisionmedia::ValidateSDDescriptor(*descriptor); });
  }
  if (topology == kNVMeDirect) {
    // Direct NVMe reads its own DirectNVMe descriptor and ignores the capabilities' schema version
    // and target selection.
    if (release.Board != kM5 || release.Medium != "nvme" || !caps) return false;
    const auto descriptor = descriptorOf<provisionmedia::DirectDescriptor>(caps->DirectNVMe);
    return descriptor && passes([&] { descriptor->Validate(); });
  }
  if (topology == kNVMeProvisioner) return guidedRelease(release);
  return false;
}

bool guidedRelease(const provisionRelease& release) {
  const auto& caps = release.Provisioning;
  if (release.Board != kM5 || release.Medium != "nvme" || !caps || caps->SchemaVersion != 1 ||
      caps->TargetSelection != "single-nvme-v1") {
    return false;
  }
  const auto descriptor = descriptorOf<provisionmedia::Descriptor>(caps->Configuration);
  return descriptor && passes([&] { descriptor->Validate(); });
}

}  // namespace molv::provision
