/*
 * Implements the steps that the preparations share: reading and checking a profile, checking
 * output and cache paths, building JSON objects member by member for seed records and receipts,
 * writing a receipt beside its artifact, and checking an artifact before it is exported. Members
 * collects pairs of a name and an already-encoded value. Ordered and Sorted both pass these pairs
 * to one writer helper, so a receipt keeps the order its members were added in, while a seed
 * record comes out sorted by the bytes of its names. checkPreloadExtent and checkAndExport consult
 * the context, so an interrupt surfaces as the context's own error rather than as a mismatch.
 */
#include "provision/internal/preparation.h"
#include "core/clock.h"

#include <algorithm>
#include <chrono>

#include "core/error.h"
#include "crypto/random.h"
#include "operator/output.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "privatefile/file.h"
#include "provision/export.h"
#include "provisionapp/bundle.h"

namespace molv::provision::internal {
namespace {

// Each value is written verbatim with WriteRaw, so every value must already be valid JSON. A name
// added twice is written twice, in the order it was added.
std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : members) {
    w.WriteName(name);
    w.WriteRaw(value);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

ProvisioningProfile readProfile(const PrepareRequest& request, const op::Client& client) {
  // A carried profile is returned as it is: ProfilePath is never read and validate is not run
  // again here.
  if (request.Profile) return *request.Profile;
  ProvisioningProfile profile;
  // Fills profile from the file at ProfilePath, and validate then checks it against the client
  // before it is returned.
  privateJSON(request.ProfilePath, profile);
  profile.validate(client);
  return profile;
}

void checkExpiry(const ProvisioningProfile& profile) {
  // A profile without ExpiresAt never expires. The comparison is >=, so at exactly the expiry
  // millisecond the profile already counts as expired; the tests use ExpiresAt = now − 1.
  if (profile.ExpiresAt && NowMillis() >= *profile.ExpiresAt) {
    throw Error("provisioning profile has expired");
  }
}

bool hasExtension(std::string_view path, std::string_view extension) {
  // Both separators are searched for, so POSIX and Windows paths behave alike. A dot before the
  // last separator belongs to a folder ("dir.molv/plan"), and a trailing separator puts every dot
  // before it ("plan.molv/"); both return false. The comparison is exact and case-sensitive:
  // "plan.MOLV" and "plan.molvx" fail, while ".molv" alone passes.
  const auto separator = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) {
    return false;
  }
  return path.substr(dot) == extension;
}

std::string cacheFolder(const std::string& cacheDir,
                        const std::vector<std::string_view>& fallback) {
  // A given folder is only made absolute. Otherwise the fallback elements are joined one by one
  // under the user's cache folder, so {a, b} gives <cache>/a/b and an empty fallback gives the
  // cache folder itself.
  if (!cacheDir.empty()) return platform::Absolute(cacheDir);
  std::string dir = platform::UserCacheDir();
  for (std::string_view element : fallback) dir = platform::Join(dir, element);
  return platform::Absolute(dir);
}

std::string placeOutput(const std::string& output) {
  // EnsureDir makes the output's parent folder exist and keeps it private; the output file itself
  // is not created here.
  std::string absolute = platform::Absolute(output);
  privatefile::EnsureDir(platform::Dir(absolute));
  return absolute;
}

const provisionFile* lastFile(const provisionRelease& release, std::string_view name) {
  // The search runs from the back, so when a release lists the same name twice the later entry
  // wins. The returned pointer points into release.Files and stays valid only while release lives
  // unchanged.
  const auto it = std::find_if(release.Files.rbegin(),
                               release.Files.rend(),
                               [&](const provisionFile& f) { return f.Name == name; });
  return it == release.Files.rend() ? nullptr : &*it;
}

// A random hex suffix from crypto::RandomHex(16) follows the prefix, so the folders made in one
// dir get distinct names. Removal on every way out comes from privatefile::TempFolder.
TempFolder::TempFolder(const std::string& dir, std::string_view prefix)
    : privatefile::TempFolder(dir, std::string(prefix) + crypto::RandomHex(16)) {}

Members& Members::AddJSON(std::string name, std::string json) {
  // Duplicates are not checked: a name added twice appears twice in the object.
  members_.emplace_back(std::move(name), std::move(json));
  return *this;
}

std::string Members::Ordered() const { return object(members_); }

std::string Members::Sorted() const {
  // A copy is sorted, so the Members keep their insertion order for Ordered. The comparison uses
  // std::string bytes, which puts capitals before lowercase ("Zeta" before "application");
  // stable_sort keeps equal names in the order they were added.
  auto members = members_;
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    return a.first < b.first;
  });
  return object(members);
}

std::string seedRecord(const ProvisioningProfile& profile) {
  // Hardware and BootSplash are omitted when absent rather than written as null. Sorted fixes the
  // output order whatever the chain order here, e.g. board, coordinator, medium, releasePublicKey,
  // token.
  Members seed;
  seed.Add("coordinator", profile.Coordinator)
      .Add("token", profile.Token)
      .Add("board", profile.Board)
      .Add("medium", profile.Medium)
      .Add("releasePublicKey", profile.ReleasePublicKey);
  if (profile.Hardware) seed.Add("hardware", *profile.Hardware);
  if (profile.BootSplash) seed.Add("bootSplash", *profile.BootSplash);
  return seed.Sorted();
}

void addHead(Members& receipt, const receiptHead& head) {
  // writeReceipt uses Ordered, so these members appear in the receipt in exactly this order.
  // ImageBytes is encoded as a JSON number.
  receipt.Add("board", head.Board)
      .Add("medium", head.Medium)
      .Add("version", head.Version)
      .Add("releaseId", head.ReleaseID)
      .Add("baseSHA256", head.BaseSHA256)
      .Add("imageSHA256", head.ImageSHA256)
      .Add("imageBytes", head.ImageBytes);
}

void addFixedFlags(Members& receipt) {
  receipt.Add("privateProvisioningMedia", true)
      .Add("deviceKeysGenerated", false)
      .Add("sshKeysIncluded", false)
      .Add("physicalBootQualified", false);
}

void writeReceipt(const std::string& artifact, const Members& receipt) {
  // The text is encoded once, outside the callback. The file is artifact + ".json", and its
  // content ends with a newline.
  const std::string text = receipt.Ordered();
  op::writePrivateOutput(artifact + ".json", [&] { return text + "\n"; });
}

// The bytes at the receipt extent's place in the artifact must be the bundle.
void checkPreloadExtent(const Context& ctx, const std::string& artifact,
                        const provisionapp::Descriptor& extent) {
  // The reader starts at OffsetBytes and Hash reads extent.Bytes bytes from there. A shifted
  // offset therefore changes the digest, and a length past the end of the file makes the read
  // fail.
  platform::File file = platform::OpenRead(artifact);
  provisionapp::FileReader reader(file, static_cast<std::uint64_t>(extent.OffsetBytes));
  std::string digest;
  // Errors from hashing, such as the file ending inside the extent, become the mismatch text
  // below. A missing artifact has already failed at OpenRead, with the platform's own error.
  try {
    digest = provisionapp::Hash(ctx, reader, static_cast<std::uint64_t>(extent.Bytes));
  } catch (const Error&) {
    // An interrupt is reported as what it is, not as a mismatch.
    ctx.Check();
    throw Error("prepared standalone application extent differs");
  }
  // Hex digests are compared as plain strings, so extent.SHA256 must be in the same form that Hash
  // returns.
  if (digest != extent.SHA256) throw Error("prepared standalone application extent differs");
}

void checkAndExport(const Context& ctx, const std::string& artifact, const std::string& output) {
  // The context is checked before the receipt is read and again before the export. A pending
  // interrupt therefore throws here, and neither output nor output.json is created.
  ctx.Check();
  // readPreparedImage reads artifact and artifact.json back as a later reader would. The receipt
  // it returns is what exportPreparedImage is given for output.
  const provisionPrepared receipt = readPreparedImage(ctx, artifact);
  ctx.Check();
  exportPreparedImage(ctx, artifact, output, receipt);
}

}  // namespace molv::provision::internal
