#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/context.h"
#include "core/json.h"
#include "net/http.h"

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

// A reply of status 300 or more from the management API. Message is the reply's "error" member
// exactly as the service wrote it, else the standard reason phrase of the status.
class APIError : public Error {
 public:
  APIError(int status, std::string message);
  int Status() const noexcept { return status_; }
  const std::string& Message() const noexcept { return message_; }

 private:
  int status_;
  std::string message_;
};

// Checks a management (or browser) origin: https, or http on a loopback host, and nothing after
// the authority.
void Origin(std::string_view origin);

// The road to the management API: a profile's origin, team and token, and optionally an HTTP
// client of the caller's (else each call makes one that refuses every redirect).
struct Client {
  Profile profile;
  net::Client* HTTP = nullptr;

  // One exchange: method and path below the team (empty, or beginning with "/", perhaps with a
  // query). in, when given, is sent as compact JSON; out, when given, receives the decoded reply.
  template <typename Out = std::nullptr_t, typename In = std::nullptr_t>
  void Request(const Context& ctx, std::string_view method, std::string_view path,
               const In* in = nullptr, Out* out = nullptr) const {
    std::function<std::string()> encode;
    if constexpr (!std::is_same_v<In, std::nullptr_t>) {
      if (in) encode = [in] { return json::Encode(*in); };
    }
    auto reply = exchange(ctx, method, path, encode);
    if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
      if (out) decodeReply(reply, [&](std::string_view text) { json::Decode(text, *out); });
    }
  }
  // A reply without a request body: Request(ctx, "GET", "/me", nullptr, &out).
  template <typename Out>
  void Request(const Context& ctx, std::string_view method, std::string_view path, std::nullptr_t,
               Out* out) const {
    Request<Out, std::nullptr_t>(ctx, method, path, nullptr, out);
  }

 private:
  // encode, when set, gives the request body; it runs after the checks of origin, team and path.
  std::string exchange(const Context& ctx, std::string_view method, std::string_view path,
                       const std::function<std::string()>& encode) const;
  static void decodeReply(const std::string& reply,
                          const std::function<void(std::string_view)>& decode);
};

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

// Writes text into a new private file at path and flushes it to disk; the file is deleted again
// when encoding or writing fails, so no partial output is left behind.
void writePrivateOutput(const std::string& path, const std::function<std::string()>& encode);
void writeHuman(std::ostream& w, const std::string& indentedJSON);

// Writes v as JSON indented by two spaces, then a line break.
template <typename T>
void Human(std::ostream& w, const T& v) {
  writeHuman(w, json::Encode(v, json::Layout::Indented));
}

// Writes v as one compact JSON line into a new private file.
template <typename T>
void PrivateOutput(const std::string& path, const T& v) {
  writePrivateOutput(path, [&] { return json::Encode(v) + "\n"; });
}

// Renames from over to, replacing it, with write-through.
void replacePrivateFile(const std::string& from, const std::string& to);

}  // namespace molv::op
