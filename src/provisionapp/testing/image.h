#pragma once

// OCI images of an application made at test time: uncompressed layers, their gzip full objects,
// the configuration and the manifest that names them.

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "crypto/sha256.h"
#include "devwire/records.h"
#include "provisionapp/oci.h"

namespace molv::provisionapp::testing {

inline std::string digestOf(std::string_view bytes) { return "sha256:" + crypto::Sha256Hex(bytes); }

inline std::string gzipMember(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The registry's side of one image: what it stores under each digest, and the digests the
// image's manifest names.
struct Image {
  std::string manifest;
  std::string manifestDigest;
  std::string config;
  std::string configDigest;
  std::vector<std::string> layers;  // uncompressed
  std::vector<std::string> fulls;   // their gzip full objects
};

struct ImageOptions {
  std::string architecture = "arm64";
  bool annotate = true;
  // Changes the manifest record before it is written.
  std::function<void(imageManifest&)> change{};
};

inline Image makeImage(std::vector<std::string> layers, const ImageOptions& options = {}) {
  Image image;
  image.layers = std::move(layers);
  imageManifest m{.SchemaVersion = 2, .MediaType = std::string(kManifestMediaType)};
  imageConfig config{
      .OS = "linux", .Architecture = options.architecture, .RootFS = {.Type = "layers"}};
  for (const auto& layer : image.layers) {
    image.fulls.push_back(gzipMember(layer));
    const devwire::Plan plan{.Version = 1,
                             .Full = {.Digest = digestOf(image.fulls.back()),
                                      .Size = static_cast<std::int64_t>(image.fulls.back().size())},
                             .Patches = {}};
    imageObject o{.Digest = digestOf(layer),
                  .Size = static_cast<std::int64_t>(layer.size()),
                  .MediaType = std::string(kLayerMediaType)};
    if (options.annotate) o.Annotations[std::string(kDeltaAnnotation)] = json::Encode(plan);
    m.Layers.push_back(o);
    config.RootFS.DiffIDs.push_back(o.Digest);
  }
  image.config = json::Encode(config);
  image.configDigest = digestOf(image.config);
  m.Config = {.Digest = image.configDigest,
              .Size = static_cast<std::int64_t>(image.config.size()),
              .MediaType = std::string(kConfigMediaType)};
  if (options.change) options.change(m);
  image.manifest = json::Encode(m);
  image.manifestDigest = digestOf(image.manifest);
  return image;
}

}  // namespace molv::provisionapp::testing
