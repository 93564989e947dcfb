#include "operator/client.h"

#include "core/url.h"
#include "crypto/random.h"
#include "operator/patterns.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_args.h"
#include "platform/remove_guard.h"
#include "platform/stream.h"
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

APIError::APIError(int status, std::string message)
    : Error("request failed (" + std::to_string(status) + "): " + message),
      status_(status),
      message_(std::move(message)) {}

void Origin(std::string_view origin) {
  switch (url::CheckOrigin(origin)) {
    case url::OriginCheck::Ok:
      return;
    case url::OriginCheck::Invalid:
      throw Error("invalid management origin");
    case url::OriginCheck::NeedsHTTPS:
      throw Error("management requires HTTPS except on loopback");
  }
}

namespace {

constexpr std::size_t kRequestLimit = 48 * 1024;
constexpr std::size_t kReplyLimit = 256 * 1024;

struct serviceError {
  std::string error;
};

constexpr auto JsonFields(const serviceError*) {
  return json::Fields(json::Member("error", &serviceError::error));
}

}  // namespace

std::string Client::exchange(const Context& ctx, std::string_view method, std::string_view path,
                             const std::function<std::string()>& encode) const {
  Origin(profile.URL);
  if (!resourceIDPattern().Match(profile.Team) || profile.Token.empty()) {
    throw Error("team and credential required; use molv login");
  }
  if ((!path.empty() && path[0] != '/') || path.find_first_of("#\r\n") != std::string_view::npos) {
    throw Error("invalid management path");
  }
  std::optional<std::string> body;
  if (encode) body = encode();
  if (body && body->size() > kRequestLimit) throw Error("request exceeds 48 KiB");

  net::Request req(std::string(method),
                   profile.URL + "/v1/organizations/" + profile.Team + std::string(path),
                   body.value_or(""));
  req.AddHeader("Authorization", "Bearer " + profile.Token);
  if (body) req.AddHeader("Content-Type", "application/json");

  std::optional<net::Client> own;
  net::Client* http = HTTP;
  if (!http) {
    net::ClientOptions options;
    options.redirectRefusal = "management redirect refused";
    http = &own.emplace(std::move(options));
  }
  auto resp = http->Do(ctx, req);
  auto reply = resp.ReadBody(kReplyLimit);
  if (reply.overLimit) throw Error("response exceeds 256 KiB");
  if (resp.Status() >= 300) {
    serviceError e;
    try {
      json::Decode(reply.bytes, e);
    } catch (const Error&) {
      // An error page that is not JSON still yields the status's own text.
    }
    throw APIError(resp.Status(), e.error.empty() ? net::StatusText(resp.Status()) : e.error);
  }
  return std::move(reply.bytes);
}

void Client::decodeReply(const std::string& reply,
                         const std::function<void(std::string_view)>& decode) {
  try {
    decode(reply);
  } catch (const Error&) {
    throw Error("invalid management response");
  }
}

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
  // is refused too.
  auto read = platform::ReadBounded(path, kProfileFileLimit);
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

void Save(const std::string& path, int version, const std::string& current,
          const ProfileMap& profiles) {
  auto dir = platform::Dir(path);
  privatefile::EnsureDir(dir);
  Load(path);

  std::string text = encodeConfiguration(Configuration{version, current, profiles});

  auto temp = platform::Join(dir, ".molv-profile-" + crypto::RandomHex(16));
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

}  // namespace molv::op

namespace molv::op {

void writeHuman(std::ostream& w, const std::string& indentedJSON) {
  platform::WriteStream(w, indentedJSON + "\n");
}

void writePrivateOutput(const std::string& path, const std::function<std::string()>& encode) {
  platform::RemoveGuard guard;
  auto file = privatefile::Create(path);
  guard.Arm(path);
  file.Write(encode());
  file.Sync();
  guard.Commit();
  try {
    file.Close();
  } catch (const Error&) {
    // Once the data is on stable storage a failing close changes nothing.
  }
}

void replacePrivateFile(const std::string& from, const std::string& to) {
  // The file keeps the private security it was created with.
  platform::ReplaceFile(from, to);
}

}  // namespace molv::op
