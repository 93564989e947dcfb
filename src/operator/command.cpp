// The shared runner of the management commands: one option set, the run's profile and context,
// then the command's handler.
#include "operator/command.h"

#include <chrono>

#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "operator/client.h"
#include "operator/internal/command_options.h"
#include "operator/internal/command_run.h"
#include "operator/patterns.h"
#include "platform/signals.h"

namespace molv::op {

void RunManagement(const managementCommand& c, const std::string& command, const std::string& sub,
                   std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  std::string positional;
  // A leading word that does not start with "-" is taken as the project before parsing, so ["p1",
  // "--json"] leaves positional "p1" and parses only ["--json"].
  if (c.positionalProject && !words.empty() && !words[0].starts_with("-")) {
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

  // IsSet refuses --no-expiry whenever it is written on a command that does not take it.
  if (set.IsSet("no-expiry") && !c.takesNoExpiry) {
    throw Error("--no-expiry is only supported by enroll create");
  }
  if (o.noExpiry && set.IsSet("ttl")) throw Error("choose either --ttl or --no-expiry");

  const auto& left = set.Args();
  // A project may also follow the options, but only one word, and only when none came before them;
  // any other leftover word is an error.
  if (c.positionalProject && left.size() == 1 && positional.empty()) {
    positional = left[0];
  } else if (!left.empty()) {
    throw Error("unexpected positional arguments");
  }
  if (!positional.empty()) {
    // When both --project and a positional project are given, they must agree.
    if (!o.project.empty() && o.project != positional) {
      throw Error("conflicting project selections");
    }
    o.project = positional;
  }

  auto path = ConfigPath(o.config);
  auto saved = Load(path);
  auto profile = Resolve(path, o.profile);
  if (!o.url.empty()) {
    // Changing the origin or team drops the saved default project, so a project saved for another
    // origin or team is not reused; an explicit project then sets it again.
    if (o.url != profile.URL) profile.Project.clear();
    profile.URL = o.url;
  }
  if (!o.team.empty()) {
    if (o.team != profile.Team) profile.Project.clear();
    profile.Team = o.team;
  }
  if (!o.project.empty()) profile.Project = o.project;

  // The whole command, requests included, must finish within the entry's deadlineSeconds, which is
  // 45 by default.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(c.deadlineSeconds));
  // Held for the rest of the function, so its scope spans the handler call.
  platform::InterruptScope interrupt(ctx);

  const commandRun r{command, sub, o, set, path, saved, profile, ctx, out, err};
  // A missing handler still goes through the project check first, so an unknown command run
  // without a project gets the project message.
  if (!c.run || c.needsProject) {
    if (!resourceIDPattern().Match(profile.Project)) {
      throw Error("select a project with molv projects use PROJECT or pass --project");
    }
    if (!c.run) throw Error("unknown command; use molv help");
  }
  c.run(r);
}

}  // namespace molv::op
