/*
 * Reads an application image's OCI manifest, its configuration and each layer's delta-plan
 * annotation, and refuses anything outside a narrow shape. manifest checks the image fields, then
 * each layer in turn together with its plan through fullTransport, so the first failing layer
 * decides the error. configOK then checks the configuration bytes against the manifest that
 * manifest returned.
 */
#include "provisionapp/oci.h"

#include "core/error.h"
#include "devwire/records.h"
#include "provisionapp/internal/strict.h"

namespace molv::provisionapp {

namespace {

// Sizes from 1 to max inclusive pass; zero and negative sizes fail.
bool objectSize(std::int64_t size, std::int64_t max) { return size >= 1 && size <= max; }

}  // namespace

imageManifest manifest(std::string_view bytes) {
  const Error unsupported("unsupported preload managed image");
  imageManifest m;
  try {
    // Any decode failure becomes the same unsupported error as a failed check below.
    json::Decode(bytes, m);
  } catch (const Error&) {
    throw unsupported;
  }
  const imageObject& c = m.Config;
  if (m.SchemaVersion != 2 || m.MediaType != kManifestMediaType || !ValidDigest(c.Digest) ||
      !objectSize(c.Size, kMaxObjectBytes) || !c.URLs.empty() || c.Size > kMaxMetadataBytes ||
      c.MediaType != kConfigMediaType || m.Layers.empty() || m.Layers.size() > kMaxLayers) {
    throw unsupported;
  }
  std::int64_t total = 0;
  for (const imageObject& layer : m.Layers) {
    if (!ValidDigest(layer.Digest) || !objectSize(layer.Size, kMaxObjectBytes) ||
        !layer.URLs.empty() || layer.MediaType != kLayerMediaType ||
        (total += layer.Size) > kMaxBundleBytes) {
      throw Error("invalid preload managed layer");
    }
    // Called only for its checks; the full object it returns is not kept.
    fullTransport(layer);
  }
  return m;
}

void configOK(std::string_view bytes, const imageManifest& m) {
  const Error invalid("invalid preload image configuration");
  imageConfig config;
  try {
    json::Decode(bytes, config);
  } catch (const Error&) {
    throw invalid;
  }
  if (config.OS != "linux" || config.Architecture != "arm64" || config.RootFS.Type != "layers" ||
      config.RootFS.DiffIDs.size() != m.Layers.size()) {
    throw invalid;
  }
  for (std::size_t i = 0; i < m.Layers.size(); ++i) {
    if (config.RootFS.DiffIDs[i] != m.Layers[i].Digest) throw Error("preload diff ID differs");
  }
}

Object fullTransport(const imageObject& layer) {
  const Error invalid("invalid generic preload transport");
  const auto annotation = layer.Annotations.find(std::string(kDeltaAnnotation));
  // A missing annotation yields empty text, which the strict read refuses, so it ends in the
  // generic transport error.
  const std::string_view text =
      annotation == layer.Annotations.end() ? std::string_view() : annotation->second;
  devwire::Plan plan;
  try {
    strict(text, plan);
  } catch (const Error&) {
    throw invalid;
  }
  if (plan.Version != 1 || !ValidDigest(plan.Full.Digest) ||
      !objectSize(plan.Full.Size, kMaxObjectBytes) || plan.Patches.size() > kMaxPatches) {
    throw invalid;
  }
  for (const devwire::Patch& p : plan.Patches) {
    if (!ValidDigest(p.Base.Digest) || !ValidDigest(p.Delta.Digest) || p.Base.Size < 0 ||
        p.Base.Size > kMaxObjectBytes || p.Delta.Size < kMinPatchBytes ||
        p.Delta.Size >= plan.Full.Size) {
      throw Error("invalid preload delta plan");
    }
  }
  return Object{.Digest = plan.Full.Digest, .Size = plan.Full.Size};
}

}  // namespace molv::provisionapp
