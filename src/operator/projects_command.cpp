// molv projects list | use | current | create
#include "core/error.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"
#include "operator/internal/replies.h"
#include "operator/patterns.h"
#include "platform/process_args.h"
#include "platform/stream.h"

namespace molv::op {

// Projects are served under "/fleets"; the reply is written as received.
void projectsList(const commandRun& r) {
  json::Value reply;
  r.get("/fleets", reply);
  writeResult(r.o, r.out, reply);
}

void projectsCurrent(const commandRun& r) {
  // Needs a team that matches the resource ID pattern and a non-empty token in the effective
  // profile.
  if (!resourceIDPattern().Match(r.profile.Team) || r.profile.Token.empty()) {
    throw Error("sign in to a team with molv login");
  }
  // Reports the effective profile, MOLVEX_* overrides included, without any request.
  writeResult(r.o, r.out, json::Object{{"project", r.profile.Project}, {"team", r.profile.Team}});
}

void projectsUse(const commandRun& r) {
  // The saved profile to change: --profile, else the file's current one.
  const std::string name = r.o.profile.empty() ? r.saved.Current : r.o.profile;
  auto it = r.saved.Profiles.find(name);
  // The saved profile must hold the same URL, team and token as the effective one, so a session
  // that differs through the environment is not written under a saved name.
  if (it == r.saved.Profiles.end() || it->second.Token.empty() || it->second.URL != r.profile.URL ||
      it->second.Team != r.profile.Team || it->second.Token != r.profile.Token) {
    throw Error(
        "project selection requires the saved team session; use molv login or select its "
        "--profile");
  }
  const std::string& project = r.o.project;
  if (!resourceIDPattern().Match(project)) throw Error("use molv projects use PROJECT");
  projectReply reply;
  // The project is fetched before anything is saved, and the reply's id must equal the requested
  // name.
  r.client().Request(r.ctx, "GET", "/fleets/" + project, nullptr, &reply);
  if (reply.id != project) throw Error("invalid project response");

  // chosen is the entry inside r.saved.Profiles, so Save writes the whole map with only this
  // project changed.
  Profile& chosen = it->second;
  chosen.Project = project;
  Save(r.configPath, 1, r.saved.Current, r.saved.Profiles);
  // Warns only when MOLVEX_PROJECT is set to a different project.
  if (auto env = platform::Getenv("MOLVEX_PROJECT"); env && *env != project) {
    platform::WriteStream(
        r.err, "Saved the default project; MOLVEX_PROJECT still overrides it for commands.\n");
  }
  writeResult(r.o, r.out, json::Object{{"project", chosen.Project}, {"team", chosen.Team}});
}

void projectsCreate(const commandRun& r) {
  const auto& o = r.o;
  if (!resourceIDPattern().Match(r.profile.Project) || o.name.empty()) {
    throw Error("--project and --name required");
  }
  // The deprecated flags are still accepted; each one given gets a warning but is never sent.
  for (const char* deprecated : {"boards", "media"}) {
    if (!r.set.IsSet(deprecated)) continue;
    platform::WriteStream(r.err,
                          std::string("--") + deprecated +
                              " is deprecated and ignored; projects accept every "
                              "supported catalog hardware profile.\n");
  }
  json::Value reply;
  r.send("PUT", "/fleets/" + r.profile.Project, body{{"name", raw(o.name)}}, reply);
  writeResult(o, r.out, reply);
}

}  // namespace molv::op
