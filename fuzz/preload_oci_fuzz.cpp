// Image manifests, configurations and delta plans come from the application registry: every
// check must end in an error text or a record that keeps the rules, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "provisionapp/bundle.h"
#include "provisionapp/oci.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pa = molv::provisionapp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const pa::imageManifest m = pa::manifest(text);
    if (m.Layers.empty() || m.Layers.size() > pa::kMaxLayers) __builtin_trap();
    for (const auto& layer : m.Layers) {
      if (!pa::ValidDigest(layer.Digest)) __builtin_trap();
      const pa::Object full = pa::fullTransport(layer);
      if (!pa::ValidDigest(full.Digest) || full.Size < 1) __builtin_trap();
    }
    // The same bytes read as the configuration of the manifest they describe.
    pa::configOK(text, m);
  } catch (const molv::Error&) {
  }
  // The whole input as one layer's delta plan.
  pa::imageObject layer;
  layer.Annotations[std::string(pa::kDeltaAnnotation)] = std::string(text);
  try {
    const pa::Object full = pa::fullTransport(layer);
    if (!pa::ValidDigest(full.Digest) || full.Size < 1 || full.Size > pa::kMaxObjectBytes) {
      __builtin_trap();
    }
  } catch (const molv::Error&) {
  }
  return 0;
}
