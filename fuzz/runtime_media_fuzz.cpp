// Factory envelopes come from downloaded base images and write plans from stored receipts: read
// both every way the program does, and check that every plan accepted gives copy ranges that cover
// its artifact once, in order, inside the card.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/error.h"
#include "crypto/sha256.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/internal/factory_metadata.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/sd.h"

namespace {

namespace pm = molv::provisionmedia;

constexpr std::string_view kMagics[] = {
    pm::kDirectMetadataMagic, pm::kSDMetadataMagic, pm::kPiMetadataMagic};

void envelopes(std::span<const std::uint8_t> data) {
  // The input as the envelope block itself, and as the payload of an intact envelope.
  std::vector<std::uint8_t> raw(pm::kMetadataBytes);
  std::memcpy(raw.data(), data.data(), std::min(data.size(), raw.size()));
  std::vector<std::uint8_t> intact(pm::kMetadataBytes);
  const std::size_t length = std::min<std::size_t>(data.size(), pm::kMaxMetadataPayload);
  const std::string_view magic = kMagics[data.empty() ? 0 : data[0] % 3];
  std::memcpy(intact.data(), magic.data(), 8);
  for (int i = 0; i < 4; ++i) intact[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  const auto digest = molv::crypto::Sha256Sum(data.first(length));
  std::memcpy(intact.data() + 12, digest.data(), digest.size());
  std::memcpy(intact.data() + pm::kMetadataHeaderBytes, data.data(), length);

  for (const auto& block : {raw, intact}) {
    try {
      const auto payload = pm::internal::directMetadataPayload(block);
      if (payload.empty() || payload.size() > pm::kMaxMetadataPayload) __builtin_trap();
      (void)pm::internal::factoryIdentity(payload);
    } catch (const molv::Error&) {
    }
    for (std::string_view m : kMagics) {
      try {
        pm::internal::checkRuntimeEnvelope(block, m, std::string(64, 'a'), {"identity", "corrupt"});
      } catch (const molv::Error&) {
      }
    }
  }
}

std::int64_t take64(std::span<const std::uint8_t>& data) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && !data.empty(); ++i) {
    v |= std::uint64_t{data[0]} << (8 * i);
    data = data.subspan(1);
  }
  return static_cast<std::int64_t>(v);
}

template <typename Plan>
void cardPlan(const Plan& plan, pm::ReaderAt& r, void (*check)(pm::ReaderAt&, const Plan&)) {
  std::vector<pm::WriteRange> ranges;
  try {
    ranges = plan.Ranges();
  } catch (const molv::Error&) {
    return;
  }
  std::int64_t source = 0;
  std::int64_t target = 0;
  for (const pm::WriteRange& w : ranges) {
    if (w.Bytes <= 0 || w.Source != source || w.Target < target) __builtin_trap();
    source += w.Bytes;
    target = w.Target + w.Bytes;
  }
  if (source != plan.ImageBytes || target != plan.DiskBytes) __builtin_trap();
  try {
    check(r, plan);
  } catch (const molv::Error&) {
  }
}

void plans(std::span<const std::uint8_t> data) {
  pm::BytesReaderAt r(data);
  std::span<const std::uint8_t> rest = data;
  const std::int64_t disk = take64(rest);
  const std::int64_t app = take64(rest);
  const std::int64_t image = take64(rest);
  const auto profiles = molv::contracts::PiRuntime().Profiles;
  const std::uint8_t choice = rest.empty() ? 0 : rest[0];
  const auto& p = profiles[choice % profiles.size()];
  const std::string medium = (choice & 0x80) ? "usb" : p.Medium;

  // Plans as stored, and plans made the way the builders make them (a layout's image with the
  // application after it; an application length no file can have, whose sum overflows, is only
  // tried as stored).
  const auto built = [&](std::int64_t layoutBytes) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(layoutBytes, app, &sum) ? image : sum;
  };
  for (std::int64_t imageBytes : {image, built(molv::contracts::SDRuntime().ImageBytes())}) {
    cardPlan(
        pm::SDPlan{1, std::string(pm::kSDPlanFormat), disk, imageBytes, app}, r, &pm::CheckSDPlan);
  }
  for (std::int64_t imageBytes : {image, built(molv::contracts::PiRuntime().ImageBytes())}) {
    cardPlan(pm::PiPlan{1, std::string(pm::kPiPlanFormat), p.Board, medium, disk, imageBytes, app},
             r,
             &pm::CheckPiPlan);
  }
  const pm::DirectPlan direct{
      1, std::string(pm::kDirectPlanFormat), disk, molv::contracts::DirectNVMe().ImageBytes()};
  try {
    pm::CheckDirectPlan(r, direct);
  } catch (const molv::Error&) {
  }
  try {
    pm::ReadDirectMetadata(r);
  } catch (const molv::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  envelopes(input);
  plans(input);
  return 0;
}
