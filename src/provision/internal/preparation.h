#pragma once

// The steps the preparations share; each preparation keeps its own order and texts.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "operator/client.h"
#include "privatefile/temp_folder.h"
#include "provision/prepare.h"
#include "provision/profile.h"
#include "provision/receipt.h"
#include "provision/release.h"
#include "provisionapp/bundle.h"

namespace molv::provision::internal {

inline constexpr std::string_view kPlanExtension = ".molv";

// The bytes of an encoded document.
inline std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The request's profile: the one it carries, else the one at its path, read strictly and checked
// against the client.
ProvisioningProfile readProfile(const PrepareRequest& request, const op::Client& client);

// "provisioning profile has expired" once the current millisecond reaches the expiry.
void checkExpiry(const ProvisioningProfile& profile);

// Whether the last element of path ends in exactly extension (looking back no further than the
// last "/" or "\").
bool hasExtension(std::string_view path, std::string_view extension);

// cacheDir made absolute; an empty one is the folder below the user's cache folder named by the
// elements of fallback.
std::string cacheFolder(const std::string& cacheDir, const std::vector<std::string_view>& fallback);

// output made absolute, its folder made sure to exist and be private.
std::string placeOutput(const std::string& output);

// The last file of the release with that name; nullptr when there is none.
const provisionFile* lastFile(const provisionRelease& release, std::string_view name);

// A new private folder in dir whose name starts with prefix, removed with all it holds when the
// owner goes, on every way out.
class TempFolder : public privatefile::TempFolder {
 public:
  TempFolder(const std::string& dir, std::string_view prefix);
};

// The members of one JSON object, each value already encoded, written in the order given or in
// ascending byte order of their names.
class Members {
 public:
  template <typename T>
  Members& Add(std::string name, const T& value) {
    return AddJSON(std::move(name), json::Encode(value));
  }
  Members& AddJSON(std::string name, std::string json);
  Members& AddNull(std::string name) { return AddJSON(std::move(name), "null"); }

  std::string Ordered() const;
  std::string Sorted() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// The seed record of every device configuration document.
std::string seedRecord(const ProvisioningProfile& profile);

// What every receipt records about its release and artifact.
struct receiptHead {
  std::string Board;
  std::string Medium;
  std::string Version;
  std::string ReleaseID;
  std::string BaseSHA256;
  std::string ImageSHA256;
  std::int64_t ImageBytes = 0;
};

void addHead(Members& receipt, const receiptHead& head);
// privateProvisioningMedia true and the three false promises, in that order.
void addFixedFlags(Members& receipt);

// Writes the receipt beside artifact as a new private file.
void writeReceipt(const std::string& artifact, const Members& receipt);

// The bytes at the extent's place in a runtime artifact must be the preload bundle.
void checkPreloadExtent(const Context& ctx, const std::string& artifact,
                        const provisionapp::Descriptor& extent);

// Checks the artifact against its receipt as any later reader would, then exports both to output.
// An interrupt that comes before the export ends the run with nothing placed.
void checkAndExport(const Context& ctx, const std::string& artifact, const std::string& output);

}  // namespace molv::provision::internal
