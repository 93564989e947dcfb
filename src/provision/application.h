#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "operator/client.h"
#include "provision/profile.h"
#include "provision/release.h"
#include "provisionapp/bundle.h"

namespace molv::provision {

inline constexpr std::string_view kApplicationPreload = "sd-application-tail-v1";

// The application artifact grant request, below the team.
struct applicationGrantRequest {
  std::string BatchID;
  std::string Image;
  std::string ReleaseID;
};

// A registry grant for one application image, kept for the rest of one preparation.
struct cachedGrant {
  std::string Token;
  std::string Origin;
  std::string Repository;
  std::int64_t ExpiresAt = 0;  // Unix milliseconds; 0: no known expiry
};

struct preparedApplication {
  // Absent unless the profile preloads its application.
  std::optional<provisionapp::Descriptor> Descriptor;
  std::string BundlePath;
};

// Fetches, verifies and bundles the profile's preloaded application as "application.bundle" in
// tempDir, its objects cached in the folder "applications" of cacheDir. Progress lines go to
// progress. Nothing for any other application mode.
preparedApplication prepareApplication(const Context& ctx, const std::string& tempDir,
                                       const std::string& cacheDir, std::ostream& progress,
                                       const op::Client& client, const ProvisioningProfile& profile,
                                       const provisionRelease& release);

// Places the bundle behind the installer image, exactly at the descriptor's offset, reads the
// range back, and returns the lower-case hexadecimal SHA-256 of the whole extended image.
std::string appendApplication(const Context& ctx, const std::string& imagePath,
                              const std::string& bundlePath,
                              const provisionapp::Descriptor& descriptor);

// clang-format off
inline constexpr auto JsonFields(const applicationGrantRequest*) {
  return json::Fields(json::Member("batchId", &applicationGrantRequest::BatchID),
                      json::Member("image", &applicationGrantRequest::Image),
                      json::Member("releaseId", &applicationGrantRequest::ReleaseID));
}
inline constexpr auto JsonFields(const cachedGrant*) {
  return json::Fields(json::Member("token", &cachedGrant::Token),
                      json::Member("origin", &cachedGrant::Origin),
                      json::Member("repository", &cachedGrant::Repository),
                      json::Member("expiresAt", &cachedGrant::ExpiresAt, json::kOmitEmpty));
}
// clang-format on

}  // namespace molv::provision
