#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "devwire/records.h"

// Local OCI image layouts: one image prepared beforehand with a delta transport plan on every
// layer, checked object by object before any of it goes to a device.
namespace molv::localdev {

// Longest index file, and longest blob held in memory (a manifest or a configuration).
inline constexpr std::int64_t kMaxLayoutMetadataBytes = std::int64_t{1} << 20;
// Largest blob, and most bytes of distinct objects one layout may hold.
inline constexpr std::int64_t kMaxBlobBytes = std::int64_t{4} << 30;
inline constexpr std::int64_t kMaxLayoutBytes = std::int64_t{32} << 30;
// Most layers of an image, before a local layer is added to it.
inline constexpr std::size_t kMaxImageLayers = 127;

// An OCI content descriptor.
struct descriptor {
  std::string MediaType;
  std::string Digest;
  std::int64_t Size = 0;
  std::map<std::string, std::string> Annotations{};
};

struct imageManifest {
  std::int64_t SchemaVersion = 0;
  std::string MediaType;
  descriptor Config{};
  std::vector<descriptor> Layers{};
};

struct layoutIndex {
  std::int64_t SchemaVersion = 0;
  std::vector<descriptor> Manifests{};
};

// An object that a device may need, and the local file that holds its bytes.
struct LocalObject {
  devwire::Object Object;
  std::string File;
};

// What a layout gives: the image manifest and configuration bytes, and every object the image
// uses in first-seen order (manifest, configuration, then each layer and its full object).
struct managedImage {
  std::string Manifest;
  std::string Config;
  std::vector<LocalObject> Objects;
};

// clang-format off
inline constexpr auto JsonFields(const descriptor*) {
  return json::Fields(json::Member("mediaType", &descriptor::MediaType),
                      json::Member("digest", &descriptor::Digest),
                      json::Member("size", &descriptor::Size),
                      json::Member("annotations", &descriptor::Annotations, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const imageManifest*) {
  return json::Fields(json::Member("schemaVersion", &imageManifest::SchemaVersion),
                      json::Member("mediaType", &imageManifest::MediaType),
                      json::Member("config", &imageManifest::Config),
                      json::Member("layers", &imageManifest::Layers));
}
inline constexpr auto JsonFields(const layoutIndex*) {
  return json::Fields(json::Member("schemaVersion", &layoutIndex::SchemaVersion),
                      json::Member("manifests", &layoutIndex::Manifests));
}
// clang-format on

// Reads the image of the layout folder dir, checking every object it uses against its digest and
// size and every layer's full object against the layer. Nothing in the folder is changed.
managedImage ManagedLayout(const Context& ctx, const std::string& dir);

// The checks of the index and manifest documents alone, in the order ManagedLayout makes them.
imageManifest decodeLayoutManifest(std::string_view bytes);
descriptor decodeLayoutIndex(std::string_view bytes);

}  // namespace molv::localdev
