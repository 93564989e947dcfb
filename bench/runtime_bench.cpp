// The runtime-build benchmark's two halves, driven by bench/runtime.py:
//   molv_runtime_bench base PATH DATA_BYTES   writes a sparse SD runtime base, prints its
//   descriptor molv_runtime_bench prepare SOURCE OUTPUT DESCRIPTOR DISK_BYTES   runs PrepareSD,
//   prints the digest

#include <iostream>
#include <string>
#include <vector>

#include "contracts/sd_runtime.h"
#include "core/context.h"
#include "core/encoding.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/testing/runtime.h"

// Same dispatch as the prepare benchmark, but base takes three arguments and prepare five. Usage
// errors return 2, and exceptions return 1.
int main(int argc, char** argv) {
  using namespace molv;
  namespace pm = provisionmedia;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "base") {
      // The same 64-character factory value shapes the regions and goes into the descriptor, so
      // the two agree.
      const std::string factory(64, 'f');
      const auto regions = pm::internal::SDBenchRegions(std::stoull(args[2]), factory);
      const contracts::SDRuntimeLayout l = contracts::SDRuntime();
      // The image size comes from the SD runtime layout, not from the arguments. DATA_BYTES only
      // shapes the regions written into it.
      pm::internal::WriteSparseImage(args[1], static_cast<std::uint64_t>(l.ImageBytes()), regions);
      // The digest of the image is what the shell reference computes too; take it from the file.
      platform::File f = platform::OpenRead(args[1]);
      // Hashes the whole written file in 4 MiB reads, so the digest covers the sparse gaps as the
      // file reads back.
      crypto::Sha256 sha;
      std::vector<std::byte> buf(4 << 20);
      // n is declared in the loop header and set in its condition. The loop stops at the first
      // read that returns zero bytes.
      for (std::size_t n; (n = f.Read(buf)) > 0;) {
        sha.Update(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
      }
      // The descriptor combines the layout's size, config offset and UUID with the file's hex
      // digest and the factory value, printed as JSON for the prepare half.
      std::cout << json::Encode(pm::internal::BaseDescriptor(l.ImageBytes(),
                                                             encoding::HexEncode(sha.Final()),
                                                             l.ConfigOffsetBytes,
                                                             l.ConfigUUID,
                                                             factory))
                << "\n";
      return 0;
    }
    if (args.size() == 5 && args[0] == "prepare") {
      pm::Descriptor d;
      // The descriptor written by the base half is read back with a 4096-byte bound.
      json::Decode(platform::ReadBounded(args[3], 4096).Data, d);
      const std::string config = R"({"schemaVersion":1,"device":"bench"})";
      // The plan starts empty and is passed by reference. Nothing from it is printed.
      pm::SDPlan plan;
      // DISK_BYTES is parsed with std::stoll, so a non-numeric value throws and exits with 1. Only
      // PrepareSD's result is printed.
      std::cout << pm::PrepareSD(Context::Background(),
                                 args[1],
                                 args[2],
                                 std::stoll(args[4]),
                                 "",
                                 d,
                                 std::vector<std::uint8_t>(config.begin(), config.end()),
                                 0,
                                 plan)
                << "\n";
      return 0;
    }
    std::cerr << "usage: molv_runtime_bench base PATH DATA_BYTES\n"
                 "       molv_runtime_bench prepare SOURCE OUTPUT DESCRIPTOR DISK_BYTES\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
