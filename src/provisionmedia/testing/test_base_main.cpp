// A test-only writer of signed base images for the black-box tests and benchmarks, which publish
// them as platform release files: writes one xz-compressed base of the given kind and prints the
// descriptor that the release's provisioning capability carries for it.
//
//   provision-test-base installer OUTPUT [IMAGE_BYTES [DATA_BYTES]]
//   provision-test-base sd OUTPUT [DATA_BYTES]
//   provision-test-base pi BOARD MEDIUM OUTPUT [DATA_BYTES]
//   provision-test-base direct OUTPUT [DATA_BYTES]
//
// Every base is compressed without running a compressor over its zeros, so a full-size one takes
// about the time of hashing it. The installer kind prints a configuration descriptor; sd and pi
// the same for their layouts; direct prints the direct NVMe descriptor. FACTORY_RELEASE_ID in the
// environment overrides the factory release the bases name.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/json.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/testing/base.h"
#include "provisionmedia/testing/runtime.h"

namespace {

namespace pm = molv::provisionmedia;
using pm::internal::Region;

std::uint64_t u(std::int64_t n) { return static_cast<std::uint64_t>(n); }

std::string envelopePayload(const std::string& factory) {
  return R"({"id":")" + factory + R"(","release":"test"})";
}

int usage() {
  std::cerr << "usage: provision-test-base installer OUTPUT [IMAGE_BYTES [DATA_BYTES]]\n"
               "       provision-test-base sd OUTPUT [DATA_BYTES]\n"
               "       provision-test-base pi BOARD MEDIUM OUTPUT [DATA_BYTES]\n"
               "       provision-test-base direct OUTPUT [DATA_BYTES]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace molv;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* factoryEnv = std::getenv("FACTORY_RELEASE_ID");
  const std::string factory = factoryEnv ? factoryEnv : std::string(64, 'f');
  const auto number = [&](std::size_t i, std::uint64_t fallback) {
    return args.size() > i ? std::stoull(args[i]) : fallback;
  };
  try {
    if (args.size() >= 2 && args.size() <= 4 && args[0] == "installer") {
      pm::internal::TestBase shape;
      shape.ImageBytes = number(2, shape.ImageBytes);
      shape.DataBytes = number(3, shape.DataBytes);
      const pm::Descriptor d = pm::internal::WriteXZTestBase(args[1], shape, factory);
      std::cout << json::Encode(d) << "\n";
      return 0;
    }
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "sd") {
      const contracts::SDRuntimeLayout l = contracts::SDRuntime();
      const std::string sha = pm::internal::WriteXZImage(
          args[1], u(l.ImageBytes()), pm::internal::SDBenchRegions(number(2, 0), factory));
      std::cout << json::Encode(pm::internal::BaseDescriptor(
                       l.ImageBytes(), sha, l.ConfigOffsetBytes, l.ConfigUUID, factory))
                << "\n";
      return 0;
    }
    if (args.size() >= 4 && args.size() <= 5 && args[0] == "pi") {
      const contracts::PiLayout l = contracts::PiRuntime();
      const auto profile = contracts::PiTarget(args[1], args[2]);
      if (!profile) throw std::runtime_error("no Pi profile for " + args[1] + " on " + args[2]);
      const std::uint64_t dataAt = u(l.RootOffsetBytes + 2 * l.RootBytes);
      std::vector<Region> regions = pm::internal::BaseRegions(
          pm::PiGPT(args[1], args[2], l.ImageBytes(), 0),
          u(l.ImageBytes()),
          u(l.ConfigOffsetBytes),
          u(l.MetadataOffsetBytes),
          pm::internal::Envelope(pm::kPiMetadataMagic, envelopePayload(factory)),
          dataAt);
      pm::internal::AddDataRuns(regions, number(4, 0), u(l.RootOffsetBytes), dataAt);
      const std::string sha = pm::internal::WriteXZImage(args[3], u(l.ImageBytes()), regions);
      std::cout
          << json::Encode(pm::internal::BaseDescriptor(
                 l.ImageBytes(), sha, l.ConfigOffsetBytes, profile->UUIDs.at("config"), factory))
          << "\n";
      return 0;
    }
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "direct") {
      const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
      const std::uint64_t dataAt = u(l.RootOffsetBytes + 2 * l.RootBytes);
      std::vector<Region> regions = pm::internal::BaseRegions(
          pm::DirectGPT(l.ImageBytes()),
          u(l.ImageBytes()),
          u(l.ConfigOffsetBytes),
          u(l.MetadataOffsetBytes),
          pm::internal::Envelope(pm::kDirectMetadataMagic, envelopePayload(factory)),
          dataAt);
      pm::internal::AddDataRuns(regions, number(2, 0), u(l.RootOffsetBytes), dataAt);
      const std::string sha = pm::internal::WriteXZImage(args[1], u(l.ImageBytes()), regions);
      const pm::DirectDescriptor d{
          1,
          l.Format,
          pm::internal::BaseDescriptor(
              l.ImageBytes(), sha, l.ConfigOffsetBytes, l.ConfigUUID, factory),
          l.BootFirmware,
          std::string(64, 'd')};
      std::cout << json::Encode(d) << "\n";
      return 0;
    }
    return usage();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
