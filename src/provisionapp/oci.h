#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "provisionapp/bundle.h"

// The OCI records of an application image as the preload fetcher reads and checks them.
namespace molv::provisionapp {

inline constexpr std::string_view kManifestMediaType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kConfigMediaType = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view kLayerMediaType = "application/vnd.oci.image.layer.v1.tar";
// The layer annotation that says how the layer travels through the registry.
inline constexpr std::string_view kDeltaAnnotation = "io.molvex.delta.v1";

inline constexpr std::int64_t kMaxMetadataBytes = std::int64_t{1} << 20;
inline constexpr std::size_t kMaxLayers = 128;
inline constexpr std::size_t kMaxPatches = 4;
inline constexpr std::int64_t kMinPatchBytes = 32;

struct imageObject {
  std::string Digest;
  std::int64_t Size = 0;
  std::string MediaType;
  std::vector<std::string> URLs{};
  std::map<std::string, std::string> Annotations{};
};

struct imageManifest {
  std::int64_t SchemaVersion = 0;
  std::string MediaType;
  imageObject Config{};
  std::vector<imageObject> Layers{};
};

struct imageRootFS {
  std::string Type;
  std::vector<std::string> DiffIDs{};
};

struct imageConfig {
  std::string OS;
  std::string Architecture;
  imageRootFS RootFS;
};

// Reads an image manifest and checks it, its configuration descriptor, its layers and their
// delta plans, the first failure winning.
imageManifest manifest(std::string_view bytes);

// Checks a configuration against its manifest: a linux/arm64 layered image whose diff IDs are
// the manifest's layer digests.
void configOK(std::string_view bytes, const imageManifest& m);

// The full object that carries a layer, from the layer's delta plan.
Object fullTransport(const imageObject& layer);

// clang-format off
inline constexpr auto JsonFields(const imageObject*) {
  return json::Fields(json::Member("digest", &imageObject::Digest),
                      json::Member("size", &imageObject::Size),
                      json::Member("mediaType", &imageObject::MediaType),
                      json::Member("urls", &imageObject::URLs, json::kOmitEmpty),
                      json::Member("annotations", &imageObject::Annotations, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const imageManifest*) {
  return json::Fields(json::Member("schemaVersion", &imageManifest::SchemaVersion),
                      json::Member("mediaType", &imageManifest::MediaType),
                      json::Member("config", &imageManifest::Config),
                      json::Member("layers", &imageManifest::Layers));
}
inline constexpr auto JsonFields(const imageRootFS*) {
  return json::Fields(json::Member("type", &imageRootFS::Type),
                      json::Member("diff_ids", &imageRootFS::DiffIDs));
}
inline constexpr auto JsonFields(const imageConfig*) {
  return json::Fields(json::Member("os", &imageConfig::OS),
                      json::Member("architecture", &imageConfig::Architecture),
                      json::Member("rootfs", &imageConfig::RootFS));
}
// clang-format on

}  // namespace molv::provisionapp
