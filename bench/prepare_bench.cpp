// The whole-preparation benchmark's two halves, driven by bench/prepare.py:
//   molv_prepare_bench base PATH IMAGE_BYTES DATA_BYTES   writes a sparse base, prints its
//   descriptor molv_prepare_bench prepare SOURCE OUTPUT DESCRIPTOR   runs Prepare, prints the
//   digest

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "platform/file.h"
#include "provisionmedia/image.h"
#include "provisionmedia/testing/base.h"

// The first argument and the argument count choose between the two subcommands. Anything else
// prints the usage and returns 2.
int main(int argc, char** argv) {
  using namespace molv;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // std::stoull throws on non-numeric sizes, and the catch below turns that into exit code 1.
    if (args.size() == 4 && args[0] == "base") {
      const provisionmedia::internal::TestBase shape{.ImageBytes = std::stoull(args[2]),
                                                     .DataBytes = std::stoull(args[3])};
      // The descriptor is printed as JSON so the driver can save it and hand it back as the
      // prepare subcommand's DESCRIPTOR file.
      std::cout << json::Encode(provisionmedia::internal::WriteSparseTestBase(args[1], shape))
                << "\n";
      return 0;
    }
    if (args.size() == 4 && args[0] == "prepare") {
      provisionmedia::Descriptor d;
      // The descriptor file is read with a 4096-byte bound before decoding.
      json::Decode(platform::ReadBounded(args[3], 4096).Data, d);
      // Every prepare run uses the same small config document, passed to Prepare as bytes.
      const std::string config = R"({"schemaVersion":1,"device":"bench"})";
      // Prepare takes SOURCE, OUTPUT, the config bytes and the decoded descriptor. Its result is
      // printed as the run's digest line.
      std::cout << provisionmedia::Prepare(Context::Background(),
                                           args[1],
                                           args[2],
                                           std::vector<std::uint8_t>(config.begin(), config.end()),
                                           d)
                << "\n";
      return 0;
    }
    std::cerr << "usage: molv_prepare_bench base PATH IMAGE_BYTES DATA_BYTES\n"
                 "       molv_prepare_bench prepare SOURCE OUTPUT DESCRIPTOR\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
