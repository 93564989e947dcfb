#include "operator/profile.h"

#include <chrono>
#include <optional>

#include "core/encoding.h"
#include "crypto/random.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_args.h"
#include "platform/remove_guard.h"
#include "privatefile/file.h"

namespace molv::op {

namespace {

// The file as stored. "profiles" is optional only to tell a null member from a missing one.
struct profileFile {
  std::int64_t version = 1;
  std::string current;
  std::optional<ProfileMap> profiles = ProfileMap{};
};

constexpr auto JsonFields(const profileFile*) {
  return json::Fields(json::Member("version", &profileFile::version),
                      json::Member("current", &profileFile::current),
                      json::Member("profiles", &profileFile::profiles));
}

}  // namespace

std::string ConfigPath(const std::string& path) {
  if (!path.empty()) return platform::Absolute(path);
  return platform::Join(platform::Join(platform::UserConfigDir(), "molvex"), "config.json");
}

Configuration Load(const std::string& path) {
  platform::FileStatus status;
  try {
    status = platform::Lstat(path);
  } catch (const SystemError& e) {
    if (e.Kind() == ErrorKind::NotFound) return Configuration{};
    throw;
  }
  if (status.Size > kProfileFileLimit) throw Error("profile file too large");
  privatefile::CheckFile(path);
  // The size above is only a first look: the read itself is bounded, so a file that grew since
  // is refused too, and a special file put there since fails the open instead of holding it.
  platform::File file = platform::OpenRegular(path, platform::Links::Refuse);
  auto read = platform::ReadBounded(file, kProfileFileLimit);
  if (read.OverLimit) throw Error("profile file too large");
  return decodeConfiguration(read.Data);
}

std::string encodeConfiguration(const Configuration& cfg) {
  profileFile file{cfg.Version, cfg.Current, cfg.Profiles};
  return json::Encode(file, json::Layout::Indented) + "\n";
}

Configuration decodeConfiguration(std::string_view data) {
  profileFile file;
  json::Decode(data, file);
  if (file.version != 1 || !file.profiles) throw Error("unsupported profile file");
  Configuration cfg;
  cfg.Current = std::move(file.current);
  cfg.Profiles = std::move(*file.profiles);
  return cfg;
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".molv-profile-";
// Far longer than any save takes, so a concurrent run's temporary file is never touched.
constexpr std::int64_t kStaleTemporaryMillis = 10 * 60 * 1000;

// A save that was killed leaves its temporary file, most often holding a token. Only Save's own
// names are touched, and only regular files; every failure here is left for the next save.
void removeStaleTemporaries(const std::string& dir) {
  std::vector<std::string> names;
  try {
    names = platform::ListDir(dir);
  } catch (const Error&) {
    return;
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (const auto& name : names) {
    std::string_view view = name;
    if (!view.starts_with(kTemporaryPrefix) ||
        !encoding::IsLowerHex(view.substr(kTemporaryPrefix.size()), 32)) {
      continue;
    }
    const std::string temp = platform::Join(dir, name);
    try {
      auto status = platform::Lstat(temp);
      if (status.Type != platform::FileType::Regular ||
          now - status.ModifiedMillis < kStaleTemporaryMillis) {
        continue;
      }
      platform::Remove(temp);
    } catch (const Error&) {
      // Gone already, or not ours to remove.
    }
  }
}

}  // namespace

void Save(const std::string& path, int version, const std::string& current,
          const ProfileMap& profiles) {
  auto dir = platform::Dir(path);
  privatefile::EnsureDir(dir);
  Load(path);
  removeStaleTemporaries(dir);

  std::string text = encodeConfiguration(Configuration{version, current, profiles});

  auto temp = platform::Join(dir, std::string(kTemporaryPrefix) + crypto::RandomHex(16));
  // Every way out from here closes the file and removes the temporary path, unless the rename
  // consumed it.
  platform::RemoveGuard guard;
  auto out = privatefile::Create(temp);
  guard.Arm(temp);
  out.Write(text);
  out.Sync();
  out.Close();
  replacePrivateFile(temp, path);
  guard.Commit();
}

Profile Resolve(const std::string& config, const std::string& profile) {
  auto cfg = Load(ConfigPath(config));
  Profile p;
  const std::string& name = profile.empty() ? cfg.Current : profile;
  if (auto it = cfg.Profiles.find(name); !name.empty() && it != cfg.Profiles.end()) p = it->second;

  auto env = [](const char* key) { return platform::Getenv(key).value_or(""); };
  if (auto v = env("MOLVEX_URL"); !v.empty()) {
    if (v != p.URL) p.Project.clear();
    p.URL = v;
  }
  if (auto v = env("MOLVEX_TOKEN"); !v.empty()) p.Token = v;
  if (auto v = env("MOLVEX_TEAM"); !v.empty()) {
    if (v != p.Team) p.Project.clear();
    p.Team = v;
  }
  if (auto v = env("MOLVEX_PROJECT"); !v.empty()) p.Project = v;
  return p;
}

void replacePrivateFile(const std::string& from, const std::string& to) {
  // The file keeps the private security it was created with.
  platform::ReplaceFile(from, to);
}

}  // namespace molv::op
