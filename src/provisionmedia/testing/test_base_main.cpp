// A test-only writer of signed base images for the black-box tests and benchmarks, which publish
// them as platform release files: writes one xz-compressed base of the given kind and prints the
// descriptor that the release's provisioning capability carries for it.
//
//   provision-test-base installer OUTPUT [IMAGE_BYTES [DATA_BYTES]]
//   provision-test-base sd OUTPUT [DATA_BYTES]
//   provision-test-base pi BOARD MEDIUM OUTPUT [DATA_BYTES]
//   provision-test-base direct OUTPUT [DATA_BYTES]
//   provision-test-base check ARTIFACT DOCUMENT-FILE [DATA_BYTES]
//
// Every base is compressed without running a compressor over its zeros, so a full-size one takes
// about the time of hashing it. The installer kind prints a configuration descriptor; sd and pi
// the same for their layouts; direct prints the direct NVMe descriptor. FACTORY_RELEASE_ID in the
// environment overrides the factory release the bases name.
//
// The check kind takes a runtime artifact prepared without a preload from one of these bases
// (written with the same DATA_BYTES and FACTORY_RELEASE_ID) and the document its volume must hold,
// reads the plan from the artifact's receipt (ARTIFACT.json), and exits with 1 after printing
// every difference: the preparation's own plan check, and any byte that is not the base's with the
// personalised volume and the target's tables at both ends. It reads only the tables, the base's
// regions and what the file keeps as data, so a sparse full-size artifact takes a moment.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/json.h"
#include "platform/file.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/testing/base.h"
#include "provisionmedia/testing/runtime.h"

namespace {

namespace pm = molv::provisionmedia;
using pm::internal::BaseShape;
using pm::internal::Region;

std::uint64_t u(std::int64_t n) { return static_cast<std::uint64_t>(n); }

std::string envelopePayload(const std::string& factory) {
  return R"({"id":")" + factory + R"(","release":"test"})";
}

// A runtime base as this program writes it: its shape, naming factory, and dataBytes of
// pseudo-random data over its roots. The writing and the checking modes both take it from here.
struct RuntimeBase {
  BaseShape Shape;
  std::vector<Region> Data;
};

// The library's shape of a layout's base, naming factory in an envelope of payload.
BaseShape naming(BaseShape shape, std::string_view magic, const std::string& payload,
                 const std::string& factory) {
  shape.Envelope = pm::internal::Envelope(magic, payload);
  shape.FactoryReleaseId = factory;
  return shape;
}

RuntimeBase sdBase(std::uint64_t dataBytes, const std::string& factory) {
  return {naming(pm::internal::SDBaseShape(),
                 pm::kSDMetadataMagic,
                 R"({"id":")" + factory + R"("})",
                 factory),
          pm::internal::SDBenchRuns(dataBytes)};
}

RuntimeBase piBase(const std::string& board, const std::string& medium, std::uint64_t dataBytes,
                   const std::string& factory) {
  if (!molv::contracts::PiTarget(board, medium)) {
    throw std::runtime_error("no Pi profile for " + board + " on " + medium);
  }
  RuntimeBase base{naming(pm::internal::PiBaseShape(board, medium),
                          pm::kPiMetadataMagic,
                          envelopePayload(factory),
                          factory),
                   {}};
  pm::internal::AddDataRuns(base.Data,
                            dataBytes,
                            u(molv::contracts::PiRuntime().RootOffsetBytes),
                            u(base.Shape.DataOffset));
  return base;
}

RuntimeBase directBase(std::uint64_t dataBytes, const std::string& factory) {
  RuntimeBase base{naming(pm::internal::DirectBaseShape(),
                          pm::kDirectMetadataMagic,
                          envelopePayload(factory),
                          factory),
                   {}};
  pm::internal::AddDataRuns(base.Data,
                            dataBytes,
                            u(molv::contracts::DirectNVMe().RootOffsetBytes),
                            u(base.Shape.DataOffset));
  return base;
}

// Writes the base compressed to path and returns the descriptor that signs it.
pm::Descriptor writeBase(const std::string& path, const RuntimeBase& base) {
  std::vector<Region> regions = pm::internal::ShapeRegions(base.Shape);
  regions.insert(regions.end(), base.Data.begin(), base.Data.end());
  const BaseShape& s = base.Shape;
  const std::string sha = pm::internal::WriteXZImage(path, u(s.ImageBytes), regions);
  return pm::internal::BaseDescriptor(
      s.ImageBytes, sha, s.ConfigOffset, s.ConfigUUID, s.FactoryReleaseId);
}

// What the check reads of an artifact's receipt: the board and medium, and the one plan.
struct Receipt {
  std::string Board;
  std::string Medium;
  std::optional<pm::SDPlan> SD;
  std::optional<pm::PiPlan> Pi;
  std::optional<pm::DirectPlan> Direct;
};

inline constexpr auto JsonFields(const Receipt*) {
  return molv::json::Fields(molv::json::Member("board", &Receipt::Board),
                            molv::json::Member("medium", &Receipt::Medium),
                            molv::json::Member("sd", &Receipt::SD),
                            molv::json::Member("pi", &Receipt::Pi),
                            molv::json::Member("direct", &Receipt::Direct));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks a prepared runtime artifact without a preload against the base this program wrote for
// it and the document its volume must hold: the receipt's plan as the preparation's own check
// reads it, and every byte as the base's with the personalised volume and the target's tables at
// both ends. Reads only the tables, the regions and what the file keeps as data; prints each
// difference and returns 1 on any.
int check(const std::string& artifact, const std::string& documentPath, std::uint64_t dataBytes,
          const std::string& factory) {
  Receipt receipt;
  molv::json::Decode(readAll(artifact + ".json"), receipt);
  const std::string document = readAll(documentPath);
  const std::vector<std::uint8_t> config(document.begin(), document.end());
  if ((receipt.SD && receipt.SD->ApplicationBytes != 0) ||
      (receipt.Pi && receipt.Pi->ApplicationBytes != 0)) {
    throw std::runtime_error("the check takes artifacts without a preload");
  }
  RuntimeBase base;
  pm::GPTAreas target;
  std::function<void(pm::ReaderAt&)> planCheck;
  if (receipt.SD && receipt.Board == "nanopi-m5" && receipt.Medium == "sd") {
    base = sdBase(dataBytes, factory);
    target = pm::SDGPT(receipt.SD->DiskBytes, 0);
    planCheck = [&](pm::ReaderAt& r) { pm::CheckSDPlan(r, *receipt.SD); };
  } else if (receipt.Pi && receipt.Pi->Board == receipt.Board &&
             receipt.Pi->Medium == receipt.Medium) {
    base = piBase(receipt.Board, receipt.Medium, dataBytes, factory);
    target = pm::PiGPT(receipt.Board, receipt.Medium, receipt.Pi->DiskBytes, 0);
    planCheck = [&](pm::ReaderAt& r) { pm::CheckPiPlan(r, *receipt.Pi); };
  } else if (receipt.Direct && receipt.Board == "nanopi-m5" && receipt.Medium == "nvme") {
    base = directBase(dataBytes, factory);
    target = pm::DirectGPT(receipt.Direct->DiskBytes);
    planCheck = [&](pm::ReaderAt& r) { pm::CheckDirectPlan(r, *receipt.Direct); };
  } else {
    throw std::runtime_error("no runtime plan of a base this program writes in " + artifact +
                             ".json");
  }

  int differences = 0;
  try {
    molv::platform::File f = molv::platform::OpenRead(artifact);
    pm::FileReaderAt r(f);
    planCheck(r);
  } catch (const std::exception& e) {
    std::cout << "plan: " << e.what() << "\n";
    ++differences;
  }
  // The data runs lie in the roots, apart from the volume and the tables written over the rest.
  const BaseShape& s = base.Shape;
  std::vector<Region> regions = pm::internal::BuiltRegions(s, config, target, s.ImageBytes);
  regions.insert(regions.end() - 2, base.Data.begin(), base.Data.end());
  const std::string content = pm::internal::ContentDifference(artifact, u(s.ImageBytes), regions);
  if (!content.empty()) {
    std::cout << "content: " << content << "\n";
    ++differences;
  }
  return differences == 0 ? 0 : 1;
}

int usage() {
  std::cerr << "usage: provision-test-base installer OUTPUT [IMAGE_BYTES [DATA_BYTES]]\n"
               "       provision-test-base sd OUTPUT [DATA_BYTES]\n"
               "       provision-test-base pi BOARD MEDIUM OUTPUT [DATA_BYTES]\n"
               "       provision-test-base direct OUTPUT [DATA_BYTES]\n"
               "       provision-test-base check ARTIFACT DOCUMENT-FILE [DATA_BYTES]\n";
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
      std::cout << json::Encode(writeBase(args[1], sdBase(number(2, 0), factory))) << "\n";
      return 0;
    }
    if (args.size() >= 4 && args.size() <= 5 && args[0] == "pi") {
      std::cout << json::Encode(writeBase(args[3], piBase(args[1], args[2], number(4, 0), factory)))
                << "\n";
      return 0;
    }
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "direct") {
      const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
      const pm::DirectDescriptor d{1,
                                   l.Format,
                                   writeBase(args[1], directBase(number(2, 0), factory)),
                                   l.BootFirmware,
                                   std::string(64, 'd')};
      std::cout << json::Encode(d) << "\n";
      return 0;
    }
    if (args.size() >= 3 && args.size() <= 4 && args[0] == "check") {
      return check(args[1], args[2], number(3, 0), factory);
    }
    return usage();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
