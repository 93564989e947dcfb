// Dispatch through the command table: the entry's own first words, the direct request mode, the
// provision word and its subcommands, the help text, else the management commands.
#include "cmd/molv/command.h"

#include <chrono>

#include "cmd/molv/command_table.h"
#include "cmd/molv/direct.h"
#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace molv {
namespace {

constexpr auto kProvisionDeadline = std::chrono::minutes(30);

// Ends the command's context, and with it its deadline, on every return.
class contextRelease {
 public:
  explicit contextRelease(Context ctx) : ctx_(std::move(ctx)) {}
  contextRelease(const contextRelease&) = delete;
  contextRelease& operator=(const contextRelease&) = delete;
  ~contextRelease() { ctx_.Cancel(); }

 private:
  Context ctx_;
};

// Everything after the word "provision". The guided run and the install monitor read their own
// words; the other subcommands share one option set, and those that need no management profile
// run before it is resolved.
void provisionWord(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  if (words.empty() || words[0].starts_with("-")) {
    return findProvision("")->words(words, out, err);
  }
  if (words[0] == "monitor") return findProvision("monitor")->words(words.subspan(1), out, err);

  const std::string& sub = words[0];
  provision::provisionOptions o;
  flags::FlagSet set("molv provision " + sub, err);
  provision::defineOptions(set, o);
  try {
    set.Parse(words.subspan(1));
  } catch (const flags::HelpRequested&) {
    return;
  }
  if (!set.Args().empty()) throw Error("unexpected provisioning arguments");

  const auto ctx = Context::WithTimeout(Context::Background(), kProvisionDeadline);
  const contextRelease release(ctx);
  const platform::InterruptScope interrupt(ctx);

  const commandEntry* entry = findProvision(sub);
  if (entry && entry->scope == commandScope::ProvisionOptions) {
    return entry->subcommand({ctx, o, set, nullptr, out, err});
  }
  const op::Client client = provision::provisionClient(o);
  if (entry && entry->scope == commandScope::ProvisionProfile) {
    return entry->subcommand({ctx, o, set, &client, out, err});
  }
  throw Error("unknown provisioning command");
}

void management(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  const std::string& command = words[0];
  std::string sub;
  std::span<const std::string> rest;
  if (isOneWordCommand(command)) {
    rest = words.subspan(1);
  } else {
    if (words.size() < 2) throw Error("subcommand required; use molv help");
    sub = words[1];
    rest = words.subspan(2);
  }
  op::managementCommand c;  // an unknown command is refused once its options are checked
  if (const commandEntry* entry = findManagement(command, sub)) {
    c = {.run = entry->run,
         .needsProject = entry->scope == commandScope::Project,
         .positionalProject = entry->positionalProject,
         .takesNoExpiry = entry->takesNoExpiry,
         .deadlineSeconds = entry->deadlineSeconds};
  }
  op::RunManagement(c, command, sub, rest, out, err);
}

}  // namespace

void Command(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  if (const commandEntry* entry = findEntry(words)) return entry->words(words, out, err);
  if (!words.empty() && words[0].starts_with("-")) return directRequest(words);
  if (!words.empty() && words[0] == "provision") return provisionWord(words.subspan(1), out, err);
  if (words.empty() || words[0] == "help") return platform::WriteStream(out, helpText());
  management(words, out, err);
}

}  // namespace molv
