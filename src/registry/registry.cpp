/*
 * Fetches blobs and manifests from an OCI-distribution registry by sha256 digest. registryGet
 * checks the origin, repository, kind and digest before anything is sent. It then issues one GET
 * with the bearer token through a single process-wide client and rejects any status other than
 * 200. registryMetadata builds on it for small objects: it bounds the size up front and accepts
 * the bytes only when both their length and their SHA-256 match the requested identity.
 */
#include "registry/registry.h"

#include <chrono>
#include <string>

#include "core/encoding.h"
#include "core/error.h"
#include "core/url.h"
#include "crypto/sha256.h"

namespace molv::registry {
namespace {

constexpr std::string_view kManifestMediaType = "application/vnd.oci.image.manifest.v1+json";

constexpr std::int64_t kMetadataLimit = 128 * 1024;

// An identifier is 1 to 48 characters, starts with a lower-case letter and holds only lower-case
// letters, digits and hyphens; "platform-os-" plus 36 letters is exactly 48 and passes, while 49
// characters fail.
bool identifier(std::string_view s) {
  if (s.empty() || s.size() > 48 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Team and repository name: two identifiers joined by "/".
bool validRepository(std::string_view repository) {
  // Only the first slash splits, so "acme/os/x" leaves "os/x", which fails identifier because of
  // its slash; a name with no slash fails outright.
  const auto slash = repository.find('/');
  return slash != std::string_view::npos && identifier(repository.substr(0, slash)) &&
         identifier(repository.substr(slash + 1));
}

void checkOrigin(std::string_view origin) { url::RequireOrigin(origin, "management"); }

// One client for the whole run, so that the parts of a base image reuse their connection.
net::Client& sharedClient() {
  // The function-local static is built once, on first use, and lives for the rest of the process.
  static net::Client client([] {
    net::ClientOptions options;
    options.redirectRefusal = "artifact redirect refused";
    options.dialTimeout = std::chrono::seconds(30);
    options.tlsHandshakeTimeout = std::chrono::seconds(10);
    options.idleTimeout = std::chrono::seconds(90);
    return options;
  }());
  return client;
}

}  // namespace

bool validReference(std::string_view reference) {
  constexpr std::string_view prefix = "sha256:";
  return reference.substr(0, prefix.size()) == prefix &&
         encoding::IsLowerHex(reference.substr(prefix.size()), 64);
}

net::Response registryGet(const Context& ctx, std::string_view origin, std::string_view repository,
                          std::string_view kind, std::string_view reference,
                          std::string_view token) {
  checkOrigin(origin);
  if (!validReference(reference) || !validRepository(repository) ||
      (kind != "blobs" && kind != "manifests")) {
    throw Error("invalid platform registry identity");
  }
  std::string target(origin);
  target.append("/v2/").append(repository).append("/").append(kind).append("/").append(reference);
  net::Request request("GET", std::move(target));
  request.AddHeader("Authorization", "Bearer " + std::string(token));
  // Standard registries answer a manifest request only for a media type the client accepts.
  if (kind == "manifests") request.AddHeader("Accept", std::string(kManifestMediaType));
  net::Response response = sharedClient().Do(ctx, request);
  if (response.Status() != 200) {
    throw Error("platform artifact request failed (" + std::to_string(response.Status()) + ")");
  }
  return response;
}

std::string registryMetadata(const Context& ctx, std::string_view kind, std::string_view reference,
                             std::int64_t size, const Access& grant) {
  if (size < 1 || size > kMetadataLimit) throw Error("invalid platform metadata length");
  net::Response response =
      registryGet(ctx, grant.Origin, grant.Repository, kind, reference, grant.Token);
  net::Response::Body body;
  try {
    body = response.ReadBody(static_cast<std::size_t>(size));
  } catch (const Error&) {
    throw Error("platform metadata differs from immutable identity");
  }
  // A reply longer than size fails here even when its first size bytes hash to reference; a read
  // error above gets the same message.
  if (body.overLimit || body.bytes.size() != static_cast<std::size_t>(size) ||
      "sha256:" + crypto::Sha256Hex(body.bytes) != reference) {
    throw Error("platform metadata differs from immutable identity");
  }
  return std::move(body.bytes);
}

}  // namespace molv::registry
