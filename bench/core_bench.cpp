// Micro benchmarks of the hot paths of service replies and downloads: decoding and re-encoding a
// reply at the 256 KiB bound, and hashing large buffers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "crypto/sha256.h"

namespace {

// Appends device objects of roughly 190 bytes each until the text reaches 250 × 1024 = 256,000
// bytes. The last object and the closing "]}" leave it just past that, still under 262,144.
std::string bigReply() {
  std::string text = "{\"devices\":[";
  for (int i = 0; text.size() < 250 * 1024; i++) {
    // A comma goes before every element but the first.
    if (i) text += ',';
    text += "{\"id\":\"" + std::string(64, 'a') + "\",\"name\":\"device " + std::to_string(i) +
            "\",\"online\":true,\"lastSeen\":1760000000000,\"tags\":[\"lab\",\"<edge>\"]}";
  }
  return text + "]}";
}

void BM_ParseReply(benchmark::State& state) {
  const std::string text = bigReply();
  // DoNotOptimize keeps the parsed value from being discarded as unused.
  for (auto _ : state) benchmark::DoNotOptimize(molv::json::Parse(text));
  // Reporting iterations × text size makes the result a parse throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseReply);

void BM_ReencodeReply(benchmark::State& state) {
  // The reply is parsed once outside the loop, so only indented encoding is timed. No byte count
  // is set, so only time per iteration is reported.
  const auto value = molv::json::Parse(bigReply());
  for (auto _ : state) {
    benchmark::DoNotOptimize(molv::json::Encode(value, molv::json::Layout::Indented));
  }
}
BENCHMARK(BM_ReencodeReply);

void BM_Sha256(benchmark::State& state) {
  // The chunk size comes from the registered argument, 1 << 20 = 1,048,576 bytes of 0x5a.
  const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 0x5a);
  molv::crypto::Sha256 hash;
  // One hash absorbs every iteration's chunk. Final runs once, after the timed loop.
  for (auto _ : state) hash.Update(chunk);
  benchmark::DoNotOptimize(hash.Final());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Sha256)->Arg(1 << 20);

}  // namespace
