// The driver of bench/gzip_layer.py: rebuilds a layer of the given size from a gzip full object
// into a new file, as the preload fetcher does, and prints the seconds it took and the digest.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/context.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provisionapp/gzip_layer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s full.gz layer-bytes out\n", argv[0]);
    return 2;
  }
  try {
    auto source = molv::platform::OpenRead(argv[1]);
    auto out = molv::privatefile::Create(argv[3]);
    const auto start = std::chrono::steady_clock::now();
    const std::string digest = molv::provisionapp::InflateLayer(
        molv::Context::Background(), source, out, std::strtoull(argv[2], nullptr, 10));
    out.Close();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %s\n", took.count(), digest.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
