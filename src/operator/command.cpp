#include "operator/command.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "contracts/hardware.h"
#include "core/context.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "operator/client.h"
#include "operator/login.h"
#include "operator/patterns.h"
#include "operator/provision_allowance.h"
#include "platform/file.h"
#include "platform/process_args.h"
#include "platform/remove_guard.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "privatefile/file.h"
#include "protocol/manifest.h"
#include "protocol/release.h"

#ifndef MOLV_DEFAULT_MANAGEMENT_ORIGIN
#error "MOLV_DEFAULT_MANAGEMENT_ORIGIN must name the built-in management origin"
#endif
#ifndef MOLV_DEFAULT_BROWSER_ORIGIN
#error "MOLV_DEFAULT_BROWSER_ORIGIN must name the built-in browser origin"
#endif

namespace molv::op {

const std::string_view kDefaultManagementOrigin = MOLV_DEFAULT_MANAGEMENT_ORIGIN;
const std::string_view kDefaultBrowserOrigin = MOLV_DEFAULT_BROWSER_ORIGIN;

namespace {

constexpr std::string_view kHelp =
    "Molvex management\n"
    "\n"
    "  molv version\n"
    "  molv login --team TEAM [--no-browser]\n"
    "  molv login --url " MOLV_DEFAULT_MANAGEMENT_ORIGIN
    " --team TEAM --token-file FILE\n"
    "  molv whoami\n"
    "  molv projects list\n"
    "  molv projects use PROJECT\n"
    "  molv projects current\n"
    "  molv projects create --project ID --name NAME\n"
    "  molv devices list [--project ID]\n"
    "  molv devices show --device ID\n"
    "  molv ssh --device ID [--container SERVICE] [--host DEVICE_IP]\n"
    "  molv shell --usb [--device ID]\n"
    "  molv shell --device ID [--container SERVICE] [--transport relay|direct]\n"
    "  molv devices follow --device ID --train TRAIN\n"
    "  molv devices delete --device ID --yes\n"
    "  molv trains list\n"
    "  molv trains pin --train TRAIN --release RELEASE_ID [--expected-revision N]\n"
    "  molv releases list [--cursor CURSOR]\n"
    "  molv releases show --version VERSION\n"
    "  molv releases publish --manifest FILE --version VERSION --repository OWNER/REPO"
    " --revision SHA --source-image REF --managed-image REF\n"
    "  molv platform list [--cursor CURSOR]\n"
    "  molv platform show --id RELEASE_ID\n"
    "  molv os status --device ID\n"
    "  molv os assign --device ID --id PLATFORM_RELEASE [--expected-generation N]\n"
    "  molv os policy\n"
    "  molv os set-policy --platform-releases ID[,ID...] [--expected-revision N]\n"
    "  molv enroll create --count N [--ttl SECONDS | --no-expiry] [--train TRAIN] --output FILE\n"
    "  molv provision [--topology sd-runtime|nvme-provisioner|nvme-direct] [--team TEAM]"
    " [--project PROJECT]\n"
    "  molv provision --setup molvex-provisioning.json\n"
    "  molv provision --resume SETUP_ID\n"
    "  molv provision monitor [--setup SETUP_ID | --receipt FILE] [--once] [--json]"
    " [--timeout DURATION]\n"
    "  molv provision create --project ID --id PLATFORM_RELEASE [--train TRAIN] [--count N]"
    " [--ttl SECONDS | --no-expiry] --output FILE\n"
    "  molv provision prepare --provisioning-profile FILE [--install-target FILE]"
    " [--disk-bytes N] [--cache DIR] --output FILE\n"
    "  molv provision target --device DEVICE --model MODEL --serial SERIAL --bytes N"
    " --output FILE\n"
    "  molv provision media --device DEVICE --output FILE\n"
    "  molv provision flash --image FILE --media FILE --yes [--output FILE]\n"
    "  molv tokens list\n"
    "  molv tokens create --name NAME --scopes read,release:write --ttl SECONDS --output FILE\n"
    "  molv tokens revoke --id ID\n"
    "  molv logout\n"
    "\n"
    "Commands accept --profile NAME, --config FILE, --url, --team, --project, --json and"
    " --output FILE.\n"
    "Credentials never belong in command arguments.\n"
    "login opens web sign-in unless --token-file or MOLVEX_TOKEN is supplied.\n"
    "--web-url serves sign-in from a custom browser origin.\n"
    "Browser sessions last 24 hours.\n"
    "login authenticates to a team.\n"
    "projects use saves that profile's default project.\n"
    "--project overrides the default project for one command.\n"
    "Publishing is separate from promotion; train pins use conditional revisions.\n"
    "OS assignments install the release and reboot the device.\n"
    "The project OS policy selects one baseline per hardware profile.\n"
    "Application delivery waits for OS confirmation.\n"
    "An empty --platform-releases value clears the policy; devices keep their current OS.\n"
    "Device deletion revokes management enrollment and keeps local applications and data.\n"
    "ssh goes through the relay, or direct with --host; shell --usb is USB recovery, also before"
    " enrollment, and needs Internet access and a saved team login.\n"
    "logs and proxy use the separate native SSH tunnel.\n";

// Every command accepts every option; each reads only those it needs.
struct commandOptions {
  commandOptions() = default;
  commandOptions(const commandOptions&) = delete;
  commandOptions& operator=(const commandOptions&) = delete;

  std::string profile, config, url, team, project, output;
  bool json = false;
  std::string name, id, device;
  bool yes = false;
  std::string train, release, version, manifest, repository, revision, runURL, sourceImage,
      managedImage, tokenFile, webURL;
  bool noBrowser = false;
  std::string boards, media, scopes;
  std::int64_t ttl = 0;
  bool noExpiry = false;
  deviceAllowance count{1};
  deviceAllowanceOption countOption{count};
  std::string cursor;
  std::int64_t expectedRevision = 0, expectedGeneration = 0;
  std::string platformReleases;
};

void defineOptions(flags::FlagSet& set, commandOptions& o) {
  set.String(&o.profile, "profile", "", "Saved profile name");
  set.String(&o.config, "config", "", "Private profile file");
  set.String(&o.url, "url", "", "Management origin");
  set.String(&o.team, "team", "", "Team ID");
  set.String(&o.project, "project", "", "Project ID");
  set.String(&o.output, "output", "", "New private output file");
  set.Bool(&o.json, "json", false, "Machine-readable JSON");
  set.String(&o.name, "name", "", "Display name");
  set.String(&o.id, "id", "", "Resource ID");
  set.String(&o.device, "device", "", "Device identity");
  set.Bool(
      &o.yes, "yes", false, "Confirm device deletion without erasing local applications or data");
  set.String(&o.train, "train", "", "Release train; empty detaches/pauses");
  set.String(&o.release, "release", "", "Signed release ID");
  set.String(&o.version, "version", "", "Build version");
  set.String(&o.manifest, "manifest", "", "Application manifest file");
  set.String(&o.repository, "repository", "", "Source repository");
  set.String(&o.revision, "revision", "", "Source commit SHA");
  set.String(&o.runURL, "run-url", "", "CI run URL");
  set.String(&o.sourceImage, "source-image", "", "Original immutable image");
  set.String(&o.managedImage, "managed-image", "", "Managed immutable image");
  set.String(&o.tokenFile, "token-file", "", "Credential file (plain text or JSON token field)");
  set.String(&o.webURL,
             "web-url",
             "",
             "Browser management origin (defaults to the API's web application)");
  set.Bool(
      &o.noBrowser, "no-browser", false, "Print the login URL without opening the default browser");
  set.String(&o.boards, "boards", "", "Deprecated: projects accept every supported catalog board");
  set.String(
      &o.media, "media", "", "Deprecated: projects accept every supported catalog storage profile");
  set.String(&o.scopes, "scopes", "read", "Credential scopes");
  set.Int64(&o.ttl, "ttl", 3600, "Capability lifetime seconds");
  set.Bool(
      &o.noExpiry, "no-expiry", false, "Enrollment only: valid until revoked or allowance used");
  set.Var(o.countOption, "count", "Enrollment allowance: unlimited or 1–1000");
  set.String(&o.cursor, "cursor", "", "Build page cursor");
  set.Int64(&o.expectedRevision, "expected-revision", -1, "Expected train/selection revision");
  set.Int64(&o.expectedGeneration, "expected-generation", -1, "Expected OS assignment generation");
  set.String(&o.platformReleases,
             "platform-releases",
             "",
             "Comma-separated project OS baseline release digests; empty clears policy");
}

// An application manifest is small; a bigger file is not one.
constexpr std::size_t kManifestLimit = 32 * 1024;

// A request body: members in byte order of their names, each value already JSON so that 64-bit
// integers go out exactly.
using body = std::map<std::string, json::Raw>;

template <typename T>
json::Raw raw(const T& v) {
  return json::Raw(json::Encode(v));
}

json::Raw textOrNull(const std::string& s) { return s.empty() ? json::Raw("null") : raw(s); }

std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    auto comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

bool isDigest(std::string_view text) { return encoding::IsLowerHex(text, 64); }

std::string withCursor(std::string path, const std::string& cursor) {
  if (!cursor.empty()) path += "?cursor=" + encoding::QueryEscape(cursor);
  return path;
}

// Writes a command's result: a new private file with --output, one line with --json, else
// indented.
void writeResult(const commandOptions& o, std::ostream& out, const json::Value& v) {
  if (!o.output.empty()) return PrivateOutput(o.output, v);
  if (o.json) return platform::WriteStream(out, json::Encode(v) + "\n");
  Human(out, v);
}

// The file for a secret that the service shows only once. It is made before the request, so that
// an unusable path is found before anything is minted, and removed again unless the reply lands
// in it.
class secretOutput {
 public:
  explicit secretOutput(const std::string& path) {
    file_ = privatefile::Create(path);
    guard_.Arm(path);
  }

  void Write(const json::Value& v) {
    file_.Write(json::Encode(v) + "\n");
    file_.Sync();
    guard_.Commit();
    try {
      file_.Close();
    } catch (const Error&) {
      // Once the data is on stable storage a failing close changes nothing.
    }
  }

 private:
  platform::RemoveGuard guard_;  // before the file: it is closed before it is removed
  platform::File file_;
};

// The parts of replies that the conditional updates read their expected values from.
struct revisionReply {
  std::int64_t revision = 0;
};
constexpr auto JsonFields(const revisionReply*) {
  return json::Fields(json::Member("revision", &revisionReply::revision));
}
struct deviceTrainReply {
  revisionReply releaseTrain;
};
constexpr auto JsonFields(const deviceTrainReply*) {
  return json::Fields(json::Member("releaseTrain", &deviceTrainReply::releaseTrain));
}
struct assignmentReply {
  std::int64_t generation = 0;
};
constexpr auto JsonFields(const assignmentReply*) {
  return json::Fields(json::Member("generation", &assignmentReply::generation));
}
struct osReply {
  assignmentReply assignment;
};
constexpr auto JsonFields(const osReply*) {
  return json::Fields(json::Member("assignment", &osReply::assignment));
}
struct deviceOSReply {
  osReply os;
};
constexpr auto JsonFields(const deviceOSReply*) {
  return json::Fields(json::Member("os", &deviceOSReply::os));
}
struct projectReply {
  std::string id;
};
constexpr auto JsonFields(const projectReply*) {
  return json::Fields(json::Member("id", &projectReply::id));
}

// What dispatch needs besides the options.
struct run {
  const std::string& command;
  const std::string& sub;
  commandOptions& o;
  const flags::FlagSet& set;
  const std::string& configPath;
  Configuration& saved;
  Profile& profile;
  const Context& ctx;
  std::ostream& out;
  std::ostream& err;

  bool is(std::string_view c, std::string_view s = {}) const { return command == c && sub == s; }
  Client client() const { return Client{profile}; }

  void get(const std::string& path, json::Value& reply) const {
    client().Request(ctx, "GET", path, nullptr, &reply);
  }
  void send(std::string_view method, const std::string& path, const body& in,
            json::Value& reply) const {
    client().Request(ctx, method, path, &in, &reply);
  }
};

void logout(const run& r) {
  const std::string name = r.o.profile.empty() ? r.saved.Current : r.o.profile;
  Profile old;
  if (auto it = r.saved.Profiles.find(name); it != r.saved.Profiles.end()) old = it->second;
  if (old.Session) {
    try {
      revokeSession(r.ctx, old);
    } catch (const Error&) {
      throw Error("revoke CLI session before logout", std::current_exception());
    }
  }
  r.saved.Profiles.erase(name);
  if (name == r.saved.Current) r.saved.Current.clear();
  Save(r.configPath, 1, r.saved.Current, r.saved.Profiles);
  writeResult(r.o, r.out, json::Object{{"signedOut", name}});
}

void useProject(const run& r) {
  const std::string name = r.o.profile.empty() ? r.saved.Current : r.o.profile;
  auto it = r.saved.Profiles.find(name);
  if (it == r.saved.Profiles.end() || it->second.Token.empty() || it->second.URL != r.profile.URL ||
      it->second.Team != r.profile.Team || it->second.Token != r.profile.Token) {
    throw Error(
        "project selection requires the saved team session; use molv login or select its "
        "--profile");
  }
  const std::string& project = r.o.project;
  if (!resourceIDPattern().Match(project)) throw Error("use molv projects use PROJECT");
  projectReply reply;
  r.client().Request(r.ctx, "GET", "/fleets/" + project, nullptr, &reply);
  if (reply.id != project) throw Error("invalid project response");

  Profile& chosen = it->second;
  chosen.Project = project;
  Save(r.configPath, 1, r.saved.Current, r.saved.Profiles);
  if (auto env = platform::Getenv("MOLVEX_PROJECT"); env && *env != project) {
    platform::WriteStream(
        r.err, "Saved the default project; MOLVEX_PROJECT still overrides it for commands.\n");
  }
  writeResult(r.o, r.out, json::Object{{"project", chosen.Project}, {"team", chosen.Team}});
}

// Publishing: the service signs the manifest as a release, and the build is recorded against it
// once the release is the one that was asked for.
void publish(const run& r) {
  const auto& o = r.o;
  if (o.manifest.empty() || o.version.empty() || o.repository.empty() || o.revision.empty() ||
      o.sourceImage.empty() || o.managedImage.empty()) {
    throw Error(
        "manifest, version, repository, revision, source-image and managed-image are required");
  }
  auto file = platform::ReadBounded(o.manifest, kManifestLimit);
  if (file.OverLimit) throw Error("manifest too large");
  protocol::Manifest manifest;
  try {
    json::DecodeStrict(file.Data, manifest);
  } catch (const json::TrailingDataError&) {
    throw Error("trailing manifest content");
  }
  manifest.Validate();
  bool named = false;
  for (const auto& service : manifest.Services) named = named || service.Image == o.managedImage;
  if (!named) throw Error("managed image is absent from manifest");

  protocol::Release release;
  r.client().Request(r.ctx, "POST", "/releases", &manifest, &release);
  std::string payload;
  try {
    payload = encoding::Base64Decode(release.Payload);
  } catch (const Error&) {
    throw Error("invalid published release");
  }
  if (crypto::Sha256Hex(payload) != release.ID) throw Error("published release identity mismatch");

  body source{{"repository", raw(o.repository)}, {"revision", raw(o.revision)}};
  if (!o.runURL.empty()) source.emplace("runURL", raw(o.runURL));
  body build{{"managedImage", raw(o.managedImage)},
             {"releaseId", raw(release.ID)},
             {"source", raw(source)},
             {"sourceImage", raw(o.sourceImage)},
             {"version", raw(o.version)}};
  json::Value reply;
  r.send("POST", "/builds", build, reply);
  writeResult(o, r.out, reply);
}

// The commands below the team that need no project; false when the words name none of them.
bool teamCommand(const run& r) {
  const auto& o = r.o;
  json::Value reply;
  if (r.is("whoami")) {
    r.get("/me", reply);
  } else if (r.is("teams", "show")) {
    r.get("", reply);
  } else if (r.is("tokens", "list")) {
    r.get("/tokens", reply);
  } else if (r.is("tokens", "create")) {
    if (o.output.empty()) throw Error("--output required to save the secret once");
    body in{{"lifetimeSeconds", raw(o.ttl)},
            {"name", raw(o.name)},
            {"scopes", raw(splitCommas(o.scopes))}};
    secretOutput file(o.output);
    r.send("POST", "/tokens", in, reply);
    file.Write(reply);
    return true;
  } else if (r.is("tokens", "revoke")) {
    if (!resourceIDPattern().Match(o.id)) throw Error("--id required");
    r.client().Request(r.ctx, "DELETE", "/tokens/" + o.id, nullptr, &reply);
  } else if (r.is("releases", "list")) {
    r.get(withCursor("/builds", o.cursor), reply);
  } else if (r.is("releases", "show")) {
    r.get(o.version.empty() ? "/releases/" + encoding::PathEscape(o.release)
                            : "/builds/" + encoding::PathEscape(o.version),
          reply);
  } else if (r.is("releases", "publish")) {
    publish(r);
    return true;
  } else if (r.is("platform", "list")) {
    r.get(withCursor("/platform-releases", o.cursor), reply);
  } else if (r.is("platform", "show")) {
    if (!isDigest(o.id)) throw Error("--id requires a platform release digest");
    r.get("/platform-releases/" + o.id, reply);
  } else if (r.is("projects", "list")) {
    r.get("/fleets", reply);
  } else if (r.is("projects", "create")) {
    if (!resourceIDPattern().Match(r.profile.Project) || o.name.empty()) {
      throw Error("--project and --name required");
    }
    for (const char* deprecated : {"boards", "media"}) {
      if (!r.set.IsSet(deprecated)) continue;
      platform::WriteStream(r.err,
                            std::string("--") + deprecated +
                                " is deprecated and ignored; projects accept every "
                                "supported catalog hardware profile.\n");
    }
    r.send("PUT", "/fleets/" + r.profile.Project, body{{"name", raw(o.name)}}, reply);
  } else {
    return false;
  }
  writeResult(o, r.out, reply);
  return true;
}

// The commands of one project; false when the words name none of them.
bool projectCommand(const run& r) {
  const auto& o = r.o;
  const std::string p = "/fleets/" + r.profile.Project;
  json::Value reply;
  auto needDevice = [&] {
    if (o.device.size() != 64) throw Error("--device identity required");
  };
  auto needDeviceDigest = [&] {
    if (!isDigest(o.device)) throw Error("--device requires the full lowercase device identity");
  };
  if (r.is("devices", "list")) {
    r.get(p + "/devices", reply);
  } else if (r.is("devices", "show")) {
    needDevice();
    r.get(p + "/devices/" + encoding::PathEscape(o.device), reply);
  } else if (r.is("devices", "delete")) {
    needDevice();
    needDeviceDigest();
    if (!o.yes) {
      throw Error("device deletion requires --yes; local applications and data will be kept");
    }
    r.send("DELETE",
           p + "/devices/" + encoding::PathEscape(o.device),
           body{{"confirmDeviceId", raw(o.device)}},
           reply);
  } else if (r.is("devices", "follow")) {
    needDevice();
    const std::string device = p + "/devices/" + encoding::PathEscape(o.device);
    std::int64_t revision = o.expectedRevision;
    if (revision < 0) {
      deviceTrainReply current;
      r.client().Request(r.ctx, "GET", device, nullptr, &current);
      revision = current.releaseTrain.revision;
    }
    r.send("PUT",
           device + "/train",
           body{{"expectedRevision", raw(revision)}, {"train", textOrNull(o.train)}},
           reply);
  } else if (r.is("trains", "list")) {
    r.get(p + "/trains", reply);
  } else if (r.is("trains", "pin")) {
    if (!resourceIDPattern().Match(o.train)) throw Error("--train required");
    const std::string train = p + "/trains/" + o.train;
    std::int64_t revision = o.expectedRevision;
    if (revision < 0) {
      revisionReply current;
      try {
        r.client().Request(r.ctx, "GET", train, nullptr, &current);
        revision = current.revision;
      } catch (const APIError& e) {
        // A train that does not exist yet is created by its first pin.
        if (e.Status() != 404) throw;
        revision = 0;
      }
    }
    r.send("PUT",
           train,
           body{{"expectedRevision", raw(revision)}, {"releaseId", textOrNull(o.release)}},
           reply);
  } else if (r.is("os", "status")) {
    needDeviceDigest();
    r.get(p + "/devices/" + o.device, reply);
    const json::Value* os = reply.Find("os");
    if (!os || os->IsNull()) throw Error("OS status unavailable from this coordinator");
    reply = json::Value(*os);
  } else if (r.is("os", "assign")) {
    needDeviceDigest();
    if (!isDigest(o.id)) throw Error("--id requires a platform release digest");
    const std::string device = p + "/devices/" + o.device;
    std::int64_t generation = o.expectedGeneration;
    if (generation < 0) {
      deviceOSReply current;
      r.client().Request(r.ctx, "GET", device, nullptr, &current);
      generation = current.os.assignment.generation;
    }
    r.send("PUT",
           device + "/os-assignment",
           body{{"expectedGeneration", raw(generation)}, {"platformReleaseId", raw(o.id)}},
           reply);
  } else if (r.is("os", "policy")) {
    r.get(p + "/os-policy", reply);
  } else if (r.is("os", "set-policy")) {
    if (!r.set.IsSet("platform-releases")) {
      throw Error("--platform-releases required; pass an explicit empty value to clear policy");
    }
    std::vector<std::string> ids;
    if (!o.platformReleases.empty()) ids = splitCommas(o.platformReleases);
    // One baseline per hardware profile at most, so the catalogue bounds the list.
    const std::size_t rows = contracts::Profiles().size();
    if (ids.size() > rows) {
      throw Error("at most " + std::to_string(rows) + " OS hardware baselines are supported");
    }
    for (const auto& id : ids) {
      if (!isDigest(id)) throw Error("OS baselines require platform release digests");
    }
    std::int64_t revision = o.expectedRevision;
    if (revision < 0) {
      revisionReply current;
      r.client().Request(r.ctx, "GET", p + "/os-policy", nullptr, &current);
      revision = current.revision;
    }
    r.send("PUT",
           p + "/os-policy",
           body{{"expectedRevision", raw(revision)}, {"platformReleaseIds", raw(ids)}},
           reply);
  } else if (r.is("enroll", "create")) {
    if (o.output.empty()) throw Error("--output required to save the enrollment token");
    body in{{"count", raw(o.count)},
            {"lifetimeSeconds", o.noExpiry ? json::Raw("null") : raw(o.ttl)}};
    if (!o.train.empty()) in.emplace("train", raw(o.train));
    secretOutput file(o.output);
    r.send("POST", p + "/enrollment-batches", in, reply);
    file.Write(reply);
    return true;
  } else {
    return false;
  }
  writeResult(o, r.out, reply);
  return true;
}

}  // namespace

void Command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args[0] == "provision") {
    throw Error("provision is not available in this build");
  }
  if (args.empty() || args[0] == "help") return platform::WriteStream(out, kHelp);

  const std::string& command = args[0];
  std::string sub;
  std::span<const std::string> words;
  if (command == "login" || command == "logout" || command == "whoami") {
    words = args.subspan(1);
  } else {
    if (args.size() < 2) throw Error("subcommand required; use molv help");
    sub = args[1];
    words = args.subspan(2);
  }

  std::string positional;
  bool projectsUse = command == "projects" && sub == "use";
  if (projectsUse && !words.empty() && !words[0].starts_with("-")) {
    positional = words[0];
    words = words.subspan(1);
  }

  commandOptions o;
  flags::FlagSet set(command + " " + sub, err);
  defineOptions(set, o);
  try {
    set.Parse(words);
  } catch (const flags::HelpRequested&) {
    return;
  }

  if (set.IsSet("no-expiry") && !(command == "enroll" && sub == "create")) {
    throw Error("--no-expiry is only supported by enroll create");
  }
  if (o.noExpiry && set.IsSet("ttl")) throw Error("choose either --ttl or --no-expiry");

  const auto& left = set.Args();
  if (projectsUse && left.size() == 1 && positional.empty()) {
    positional = left[0];
  } else if (!left.empty()) {
    throw Error("unexpected positional arguments");
  }
  if (!positional.empty()) {
    if (!o.project.empty() && o.project != positional) {
      throw Error("conflicting project selections");
    }
    o.project = positional;
  }

  auto path = ConfigPath(o.config);
  auto saved = Load(path);
  auto profile = Resolve(path, o.profile);
  if (!o.url.empty()) {
    if (o.url != profile.URL) profile.Project.clear();
    profile.URL = o.url;
  }
  if (!o.team.empty()) {
    if (o.team != profile.Team) profile.Project.clear();
    profile.Team = o.team;
  }
  if (!o.project.empty()) profile.Project = o.project;

  auto ctx = Context::WithTimeout(
      Context::Background(),
      command == "login" ? std::chrono::seconds(300) : std::chrono::seconds(45));
  platform::InterruptScope interrupt(ctx);

  const run r{command, sub, o, set, path, saved, profile, ctx, out, err};
  if (r.is("login")) {
    return writeResult(
        o,
        out,
        Login(LoginRun{
            ctx, err, path, saved, profile, o.profile, o.webURL, o.tokenFile, o.noBrowser}));
  }
  if (r.is("logout")) return logout(r);
  if (r.is("projects", "current")) {
    if (!resourceIDPattern().Match(profile.Team) || profile.Token.empty()) {
      throw Error("sign in to a team with molv login");
    }
    return writeResult(o, out, json::Object{{"project", profile.Project}, {"team", profile.Team}});
  }
  if (projectsUse) return useProject(r);
  if (teamCommand(r)) return;
  if (!resourceIDPattern().Match(profile.Project)) {
    throw Error("select a project with molv projects use PROJECT or pass --project");
  }
  if (projectCommand(r)) return;
  throw Error("unknown command; use molv help");
}

}  // namespace molv::op
