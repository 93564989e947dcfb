// The one table of the program's commands: every first word, the management commands and the
// provision word's subcommands, each with its usage lines and the handler of the package that
// serves it.
#include "cmd/molv/command_table.h"

#include <algorithm>

#include "cmd/molv/support_command.h"
#include "guided/run.h"
#include "localdev/command.h"
#include "media/command.h"
#include "monitor/monitor.h"
#include "platform/cancellable_input.h"
#include "remoteclient/command.h"

#ifndef MOLV_DEFAULT_MANAGEMENT_ORIGIN
#error "MOLV_DEFAULT_MANAGEMENT_ORIGIN must name the built-in management origin"
#endif

namespace molv {
namespace {

using enum commandScope;

// ssh and shell: the shell's own words follow the command word; the terminal uses the process's
// standard input and output itself.
void shellCommand(std::span<const std::string> words, std::ostream&, std::ostream& err) {
  // findEntry only matches a run with at least one word, so words[0] is "ssh" or "shell" here.
  // Dropping it leaves the same remaining words, possibly none, for both commands.
  remoteclient::ShellCommand(
      words.subspan(1), platform::StandardInputHandle(), platform::StandardOutputHandle(), err);
}

// dev's own words follow it.
void devCommand(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  // As with ssh and shell, findEntry guarantees words[0] is "dev". Only the words after it reach
  // the local development command.
  localdev::Command(words.subspan(1), out, err);
}

// Table order matters twice. helpText prints usage lines in this order, and each finder returns
// the first matching row. Rows without a scope default to Project, as with devices, trains, os and
// enroll. Rows without usage add no help lines: --version, teams show, dev, logs, proxy and
// hardware. Example: "version extra" fails version's onlyWord test and is not a provision or help
// word. It falls to management, which reads "extra" as a subcommand, finds no row, and has
// RunManagement refuse it.
constexpr commandEntry kCommands[] = {
    {.command = "version",
     .usage = "version",
     .scope = Entry,
     .words = op::printVersion,
     .onlyWord = true},
    {.command = "--version", .scope = Entry, .words = op::printVersion, .onlyWord = true},
    {.command = "login",
     .usage = "login --team TEAM [--no-browser]\n"
              "login --url " MOLV_DEFAULT_MANAGEMENT_ORIGIN " --team TEAM --token-file FILE",
     .scope = Profile,
     .run = op::loginCommand,
     .deadlineSeconds = 300},
    {.command = "whoami", .usage = "whoami", .scope = Team, .run = op::whoamiCommand},
    {.command = "teams", .sub = "show", .scope = Team, .run = op::teamsShow},
    {.command = "projects",
     .sub = "list",
     .usage = "projects list",
     .scope = Team,
     .run = op::projectsList},
    {.command = "projects",
     .sub = "use",
     .usage = "projects use PROJECT",
     .scope = Profile,
     .run = op::projectsUse,
     .positionalProject = true},
    {.command = "projects",
     .sub = "current",
     .usage = "projects current",
     .scope = Profile,
     .run = op::projectsCurrent},
    {.command = "projects",
     .sub = "create",
     .usage = "projects create --project ID --name NAME",
     .scope = Team,
     .run = op::projectsCreate},
    {.command = "devices",
     .sub = "list",
     .usage = "devices list [--project ID]",
     .run = op::devicesList},
    {.command = "devices",
     .sub = "show",
     .usage = "devices show --device ID",
     .run = op::devicesShow},
    {.command = "ssh",
     .usage = "ssh --device ID [--container SERVICE] [--host DEVICE_IP]",
     .scope = Entry,
     .words = shellCommand},
    {.command = "shell",
     .usage = "shell --usb [--device ID]\n"
              "shell --device ID [--container SERVICE] [--transport relay|direct]",
     .scope = Entry,
     .words = shellCommand},
    {.command = "devices",
     .sub = "follow",
     .usage = "devices follow --device ID --train TRAIN",
     .run = op::devicesFollow},
    {.command = "devices",
     .sub = "delete",
     .usage = "devices delete --device ID --yes",
     .run = op::devicesDelete},
    {.command = "trains", .sub = "list", .usage = "trains list", .run = op::trainsList},
    {.command = "trains",
     .sub = "pin",
     .usage = "trains pin --train TRAIN --release RELEASE_ID [--expected-revision N]",
     .run = op::trainsPin},
    {.command = "releases",
     .sub = "list",
     .usage = "releases list [--cursor CURSOR]",
     .scope = Team,
     .run = op::releasesList},
    {.command = "releases",
     .sub = "show",
     .usage = "releases show --version VERSION",
     .scope = Team,
     .run = op::releasesShow},
    {.command = "releases",
     .sub = "publish",
     .usage = "releases publish --manifest FILE --version VERSION --repository OWNER/REPO"
              " --revision SHA --source-image REF --managed-image REF",
     .scope = Team,
     .run = op::releasesPublish},
    {.command = "platform",
     .sub = "list",
     .usage = "platform list [--cursor CURSOR]",
     .scope = Team,
     .run = op::platformList},
    {.command = "platform",
     .sub = "show",
     .usage = "platform show --id RELEASE_ID",
     .scope = Team,
     .run = op::platformShow},
    {.command = "os", .sub = "status", .usage = "os status --device ID", .run = op::osStatus},
    {.command = "os",
     .sub = "assign",
     .usage = "os assign --device ID --id PLATFORM_RELEASE [--expected-generation N]",
     .run = op::osAssign},
    {.command = "os", .sub = "policy", .usage = "os policy", .run = op::osPolicy},
    {.command = "os",
     .sub = "set-policy",
     .usage = "os set-policy --platform-releases ID[,ID...] [--expected-revision N]",
     .run = op::osSetPolicy},
    {.command = "enroll",
     .sub = "create",
     .usage = "enroll create --count N [--ttl SECONDS | --no-expiry] [--train TRAIN] --output FILE",
     .run = op::enrollCreate,
     .takesNoExpiry = true},
    {.command = "provision",
     .usage = "provision [--topology sd-runtime|nvme-provisioner|nvme-direct] [--team TEAM]"
              " [--project PROJECT]\n"
              "provision --setup molvex-provisioning.json\n"
              "provision --resume SETUP_ID",
     .scope = ProvisionWords,
     .words = guided::guidedProvisionWords},
    {.command = "provision",
     .sub = "monitor",
     .usage = "provision monitor [--setup SETUP_ID | --receipt FILE] [--once] [--json]"
              " [--timeout DURATION]",
     .scope = ProvisionWords,
     .words = monitor::provisionMonitorCommand},
    {.command = "provision",
     .sub = "create",
     .usage = "provision create --project ID --id PLATFORM_RELEASE [--train TRAIN] [--count N]"
              " [--ttl SECONDS | --no-expiry] --output FILE",
     .scope = ProvisionProfile,
     .subcommand = provision::createCommand},
    {.command = "provision",
     .sub = "prepare",
     .usage = "provision prepare --provisioning-profile FILE [--install-target FILE]"
              " [--disk-bytes N] [--cache DIR] --output FILE",
     .scope = ProvisionProfile,
     .subcommand = provision::prepareCommand},
    {.command = "provision",
     .sub = "target",
     .usage = "provision target --device DEVICE --model MODEL --serial SERIAL --bytes N"
              " --output FILE",
     .scope = ProvisionOptions,
     .subcommand = provision::targetCommand},
    {.command = "provision",
     .sub = "media",
     .usage = "provision media --device DEVICE --output FILE",
     .scope = ProvisionOptions,
     .subcommand = media::mediaCommand},
    {.command = "provision",
     .sub = "flash",
     .usage = "provision flash --image FILE --media FILE --yes [--output FILE]",
     .scope = ProvisionOptions,
     .subcommand = media::flashCommand},
    {.command = "tokens",
     .sub = "list",
     .usage = "tokens list",
     .scope = Team,
     .run = op::tokensList},
    {.command = "tokens",
     .sub = "create",
     .usage = "tokens create --name NAME --scopes read,release:write --ttl SECONDS --output FILE",
     .scope = Team,
     .run = op::tokensCreate},
    {.command = "tokens",
     .sub = "revoke",
     .usage = "tokens revoke --id ID",
     .scope = Team,
     .run = op::tokensRevoke},
    {.command = "logout", .usage = "logout", .scope = Profile, .run = op::logoutCommand},
    {.command = "dev", .scope = Entry, .words = devCommand},
    {.command = "logs", .scope = Entry, .words = supportCommand},
    {.command = "proxy", .scope = Entry, .words = supportCommand},
    {.command = "hardware", .scope = Entry, .words = op::printHardware},
};

// These notes follow the usage lines after one blank line. Each ends with its own newline, so the
// help text ends with one.
constexpr std::string_view kHelpNotes =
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

// Only these three scopes count as management. So an Entry row such as ssh, or a provision row, is
// never returned by findManagement. Nor does it make isOneWordCommand true, even when its word
// matches.
bool managementScope(commandScope scope) {
  // Default-scoped rows have Project scope, so they are management rows here.
  return scope == Profile || scope == Team || scope == Project;
}

}  // namespace

// The span views the constexpr array, which lives for the whole program. Callers may keep the span
// and its row pointers.
std::span<const commandEntry> commandTable() { return kCommands; }

// Empty words give nullptr. Command then shows the help text for them.
const commandEntry* findEntry(std::span<const std::string> words) {
  if (words.empty()) return nullptr;
  for (const auto& c : kCommands) {
    // onlyWord rows are taken only when they are the sole word. ["version"] matches. ["version",
    // "--json"] skips the row and continues through the later rows.
    if (c.scope == Entry && c.command == words[0] && (!c.onlyWord || words.size() == 1)) {
      return &c;
    }
  }
  // With no Entry row matched, Command tries direct mode, provision, help and management in turn.
  return nullptr;
}

// command and sub must both match exactly. One-word commands are looked up with an empty sub,
// which matches rows like login's that set none. The first matching row in table order wins.
const commandEntry* findManagement(std::string_view command, std::string_view sub) {
  for (const auto& c : kCommands) {
    // Management rows are checked here, so "provision" with any sub never matches.
    if (managementScope(c.scope) && c.command == command && c.sub == sub) return &c;
  }
  return nullptr;
}

// This decides how management reads the words. For "whoami" it is true, and every word after it
// goes to the option parser. For "projects" it is false because every projects row has a sub, so
// the second word is taken as the subcommand and a lone "projects" is refused.
bool isOneWordCommand(std::string_view command) {
  return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const commandEntry& c) {
    // One row with an empty sub is enough, even if other rows of the same command have one.
    return managementScope(c.scope) && c.command == command && c.sub.empty();
  });
}

// The guided run is the only provision row with an empty sub, so findProvision("") returns it.
// provisionWord calls through that result without a null check.
const commandEntry* findProvision(std::string_view sub) {
  for (const auto& c : kCommands) {
    const bool provisionScope =
        c.scope == ProvisionWords || c.scope == ProvisionOptions || c.scope == ProvisionProfile;
    if (provisionScope && c.command == "provision" && c.sub == sub) return &c;
  }
  return nullptr;
}

// Builds the text in table order: a title, every usage line prefixed, a blank line, then the
// notes.
std::string helpText() {
  std::string text = "Molvex management\n\n";
  for (const auto& c : kCommands) {
    std::string_view usage = c.usage;
    // Multi-line usage is split on '\n', and each piece becomes its own "  molv " line.
    // Provision's three-line usage yields three help lines. An empty usage adds nothing.
    while (!usage.empty()) {
      // With no '\n' left, end is npos. substr(0, npos) then takes the rest of the usage.
      auto end = usage.find('\n');
      text += "  molv ";
      text += usage.substr(0, end);
      // Each help line gets its newline here, including a usage's last line, which has none of its
      // own.
      text += '\n';
      // After the last line the view is emptied, which ends the loop. A usage ending in '\n' ends
      // the same way, with no blank line.
      usage = end == std::string_view::npos ? std::string_view{} : usage.substr(end + 1);
    }
  }
  // This is the blank line between the usage lines and the notes.
  text += '\n';
  text += kHelpNotes;
  return text;
}

}  // namespace molv
