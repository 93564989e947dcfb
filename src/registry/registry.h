#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "net/http.h"

// Reads from an OCI-distribution registry by content digest, the only way the program reaches a
// registry: the platform release chain, the base-image cache and the application image fetcher.
namespace molv::registry {

// What a registry grant gives access to: one repository at one origin, with a bearer token.
struct Access {
  std::string Origin;
  std::string Repository;
  std::string Token;
};

// GET origin/v2/repository/kind/reference with the bearer token. kind is "blobs" or "manifests",
// reference a "sha256:" digest. Redirects are refused ("artifact redirect refused"); a status
// other than 200 is an error. The caller reads the returned body.
net::Response registryGet(const Context& ctx, std::string_view origin, std::string_view repository,
                          std::string_view kind, std::string_view reference,
                          std::string_view token);

// The whole object of exactly size bytes (1 to 128 KiB) whose digest is reference.
std::string registryMetadata(const Context& ctx, std::string_view kind, std::string_view reference,
                             std::int64_t size, const Access& grant);

// reference is "sha256:" and 64 lower-case hexadecimal digits.
bool validReference(std::string_view reference);

}  // namespace molv::registry
