#include "operator/command.h"

#include <chrono>
#include <cstdint>

#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/json.h"
#include "operator/client.h"
#include "operator/patterns.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace molv::op {

namespace {

// Every command accepts every option; each reads only those it needs.
struct commandOptions {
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
  std::string count;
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
  set.Bool(&o.yes, "yes", false,
           "Confirm device deletion without erasing local applications or data");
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
  set.String(&o.webURL, "web-url", "",
             "Browser management origin (defaults to the API's web application)");
  set.Bool(&o.noBrowser, "no-browser", false,
           "Print the login URL without opening the default browser");
  set.String(&o.boards, "boards", "", "Deprecated: projects accept every supported catalog board");
  set.String(&o.media, "media", "",
             "Deprecated: projects accept every supported catalog storage profile");
  set.String(&o.scopes, "scopes", "read", "Credential scopes");
  set.Int64(&o.ttl, "ttl", 3600, "Capability lifetime seconds");
  set.Bool(&o.noExpiry, "no-expiry", false,
           "Enrollment only: valid until revoked or allowance used");
  set.String(&o.count, "count", "1", "Enrollment allowance: unlimited or 1–1000");
  set.String(&o.cursor, "cursor", "", "Build page cursor");
  set.Int64(&o.expectedRevision, "expected-revision", -1, "Expected train/selection revision");
  set.Int64(&o.expectedGeneration, "expected-generation", -1, "Expected OS assignment generation");
  set.String(&o.platformReleases, "platform-releases", "",
             "Comma-separated project OS baseline release digests; empty clears policy");
}

// Writes a command's result: a new private file with --output, one line with --json, else
// indented.
void writeResult(const commandOptions& o, std::ostream& out, const json::Value& v) {
  if (!o.output.empty()) return PrivateOutput(o.output, v);
  if (o.json) return platform::WriteStream(out, json::Encode(v) + "\n");
  Human(out, v);
}

}  // namespace

void Command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args[0] == "provision") throw Error("provision is not available in this build");
  if (args.empty() || args[0] == "help") throw Error("help is not available in this build");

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
    if (!o.project.empty() && o.project != positional) throw Error("conflicting project selections");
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

  auto ctx = Context::WithTimeout(Context::Background(),
                                  command == "login" ? std::chrono::seconds(300)
                                                     : std::chrono::seconds(45));
  platform::InterruptScope interrupt(ctx);

  if (command == "projects" && sub == "current") {
    if (!resourceIDPattern().Match(profile.Team) || profile.Token.empty()) {
      throw Error("sign in to a team with molv login");
    }
    json::Object result{{"project", profile.Project}, {"team", profile.Team}};
    return writeResult(o, out, json::Value(std::move(result)));
  }
  (void)saved;
  throw Error(sub.empty() ? command + " is not available in this build"
                          : command + " " + sub + " is not available in this build");
}

}  // namespace molv::op
