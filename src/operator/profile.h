#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"

// The profile file: named sign-ins in one private JSON file, and a run's effective profile.
namespace molv::op {

// One saved sign-in.
struct Profile {
  std::string URL;
  std::string Team;
  std::string Project;
  std::string Token;
  bool Session = false;        // the token is a revocable browser session
  std::int64_t ExpiresAt = 0;  // Unix milliseconds; browser sessions only

  bool operator==(const Profile&) const = default;
};

inline constexpr auto JsonFields(const Profile*) {
  return json::Fields(json::Member("url", &Profile::URL),
                      json::Member("team", &Profile::Team),
                      json::Member("project", &Profile::Project, json::kOmitEmpty),
                      json::Member("token", &Profile::Token),
                      json::Member("session", &Profile::Session, json::kOmitEmpty),
                      json::Member("expiresAt", &Profile::ExpiresAt, json::kOmitEmpty));
}

using ProfileMap = std::map<std::string, Profile>;

// The profile file as loaded: always version 1.
struct Configuration {
  int Version = 1;
  std::string Current;
  ProfileMap Profiles;
};

inline constexpr std::size_t kProfileFileLimit = 1 << 20;

// The profile file's path: --config made absolute, else config.json in the product folder of the
// user's configuration folder.
std::string ConfigPath(const std::string& path);
// Reads the profile file; a missing file is an empty configuration.
Configuration Load(const std::string& path);
// Replaces the profile file atomically; a damaged, foreign or non-private file is never replaced.
void Save(const std::string& path, int version, const std::string& current,
          const ProfileMap& profiles);
// The run's effective profile: the file's profile, then the MOLVEX_* environment.
Profile Resolve(const std::string& config, const std::string& profile);

// Decodes the profile file's text (leniently) and checks its version.
Configuration decodeConfiguration(std::string_view data);

// The profile file's text as Save writes it.
std::string encodeConfiguration(const Configuration& cfg);

// Renames from over to, replacing it, with write-through.
void replacePrivateFile(const std::string& from, const std::string& to);

}  // namespace molv::op
