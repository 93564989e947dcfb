#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "protocol/manifest.h"
#include "protocol/release.h"
#include "provisionapp/bundle.h"

namespace molv::net {
class Client;
}

// Downloads the OCI objects that a signed application release needs offline into a private
// content-addressed cache, each checked by size and SHA-256, and lists them in a bundle index.
namespace molv::provisionapp {

inline constexpr std::string_view kScratchPrefix = ".preload-";
// What one Fetch may download in all.
inline constexpr std::int64_t kMaxTransferBytes = std::int64_t{16} << 30;

class Fetcher {
 public:
  // The board the release is projected for.
  std::string Board;
  // The profile's registry origin.
  std::string RegistryOrigin;
  // A private directory: one file per object, named by its digest's hexadecimal digits.
  std::string CacheDir;
  // Allows a plain-HTTP registry origin on a loopback host.
  bool Loopback = false;
  // Image reference in, bearer token out.
  std::function<std::string(const Context& ctx, const std::string& reference)> Credential;
  // Takes one line of text; may be empty.
  std::function<void(const std::string& line)> Progress;
  // The 32-byte Ed25519 key of signed application releases.
  std::string ReleaseKey;

  struct Result {
    ObjectFiles Files;
    provisionapp::Index Index;
  };
  Result Fetch(const Context& ctx, const protocol::Release& release);

  struct ImageName {
    std::string Repository;
    std::string Digest;
  };
  // Splits an image reference of this fetcher's registry.
  ImageName image(std::string_view reference) const;

 private:
  std::string fetch(const Context& ctx, net::Client& client, const std::string& reference,
                    const std::string& repository, std::string_view kind, const std::string& digest,
                    std::int64_t size);
  std::string rebuildLayer(const Context& ctx, net::Client& client, const std::string& reference,
                           const std::string& repository, const Object& layer, const Object& full);

  friend struct FetcherTesting;
  std::int64_t transferred_ = 0;
  // Tests lower it to reach it without downloading 16 GiB.
  std::int64_t budget_ = kMaxTransferBytes;
};

// Whether path is a private regular file of exactly size bytes whose SHA-256 is digest; only the
// end of the context is an error.
bool cached(const Context& ctx, const std::string& path, std::string_view digest,
            std::int64_t size);

// The application manifest inside a release payload (standard base64 of its JSON).
protocol::Manifest decodeManifest(std::string_view payload);

// Checks that the index lists exactly the objects its release needs for its board, each with the
// right size; read gives an object's bytes by digest.
void ValidateClosure(const std::function<std::string(const std::string& digest)>& read,
                     const Index& index);

}  // namespace molv::provisionapp
