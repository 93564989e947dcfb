#include "operator/command.h"

#include <chrono>

#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "operator/client.h"
#include "operator/internal/command_options.h"
#include "operator/internal/command_run.h"
#include "operator/command_table.h"
#include "operator/patterns.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace molv::op {

bool EntryCommand(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  const commandEntry* entry = findEntry(words);
  if (!entry) return false;
  entry->words(words, out, err);
  return true;
}

void Command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    if (const commandEntry* handover = findHandover(args[0])) {
      return handover->words(args, out, err);
    }
  }
  if (args.empty() || args[0] == "help") return platform::WriteStream(out, helpText());

  const std::string& command = args[0];
  std::string sub;
  std::span<const std::string> words;
  if (isOneWordCommand(command)) {
    words = args.subspan(1);
  } else {
    if (args.size() < 2) throw Error("subcommand required; use molv help");
    sub = args[1];
    words = args.subspan(2);
  }
  const commandEntry* entry = findManagement(command, sub);

  std::string positional;
  const bool positionalProject = entry && entry->positionalProject;
  if (positionalProject && !words.empty() && !words[0].starts_with("-")) {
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

  if (set.IsSet("no-expiry") && !(entry && entry->takesNoExpiry)) {
    throw Error("--no-expiry is only supported by enroll create");
  }
  if (o.noExpiry && set.IsSet("ttl")) throw Error("choose either --ttl or --no-expiry");

  const auto& left = set.Args();
  if (positionalProject && left.size() == 1 && positional.empty()) {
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

  auto ctx = Context::WithTimeout(Context::Background(),
                                  std::chrono::seconds(entry ? entry->deadlineSeconds : 45));
  platform::InterruptScope interrupt(ctx);

  const commandRun r{command, sub, o, set, path, saved, profile, ctx, out, err};
  if (!entry || entry->scope == commandScope::Project) {
    if (!resourceIDPattern().Match(profile.Project)) {
      throw Error("select a project with molv projects use PROJECT or pass --project");
    }
    if (!entry) throw Error("unknown command; use molv help");
  }
  entry->run(r);
}

}  // namespace molv::op
