/*
 * Tests the command table and dispatch. The built-in origins must pass the origin check, the help
 * text must match byte for byte, and each table entry must have the handler its scope requires.
 * Lookups must pick the right command from the words, and commands without a handler must refuse
 * with a fixed message. The provision test installs a handler through SetProvisionCommand and
 * removes it again, so later tests see the word refused; handedOver is the shared state written by
 * that handler.
 */
#include "operator/command.h"

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "operator/client.h"
#include "operator/defaults.h"
#include "operator/command_table.h"
#include "testing/testing.h"

namespace molv::op {
namespace {

// A build for a real service sets its own origins; whatever they are, sign-in must accept them.
TEST(CommandTest, BuiltInOriginsAreValid) {
  // Origin throws on any origin it refuses, so no throw means both built-in origins pass, and the
  // prefix checks add that neither relies on the loopback HTTP exception.
  EXPECT_NO_THROW(Origin(kDefaultManagementOrigin));
  EXPECT_NO_THROW(Origin(kDefaultBrowserOrigin));
  EXPECT_TRUE(kDefaultManagementOrigin.starts_with("https://"));
  EXPECT_TRUE(kDefaultBrowserOrigin.starts_with("https://"));
}

// The help text is the system's own, byte for byte; the table's usage lines make it.
TEST(CommandTable, HelpTextIsExact) {
  // The second login line embeds the build's own management origin, so the expected text follows
  // whatever origin the build sets.
  const std::string help =
      "Molvex management\n"
      "\n"
      "  molv version\n"
      "  molv login --team TEAM [--no-browser]\n"
      "  molv login --url " +
      std::string(kDefaultManagementOrigin) +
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
  // Both helpText alone and Command with no words must give this text; with no words it goes to
  // out, and err stays empty.
  EXPECT_EQ(helpText(), help);
  std::ostringstream out, err;
  Command({}, out, err);
  EXPECT_EQ(out.str(), help);
  EXPECT_EQ(err.str(), "");
}

// Entry and Handover commands take raw words and the others take a commandRun, so each entry sets
// exactly one of the two handler pointers. Word-taking commands have no subcommand, and usage
// lines carry no trailing newline.
TEST(CommandTable, EveryCommandHasTheHandlerOfItsScope) {
  for (const auto& c : commandTable()) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.sub));
    const bool byWords = c.scope == commandScope::Entry || c.scope == commandScope::Handover;
    EXPECT_EQ(c.words != nullptr, byWords);
    EXPECT_EQ(c.run != nullptr, !byWords);
    EXPECT_FALSE(c.usage.ends_with("\n"));
    EXPECT_FALSE(byWords && !c.sub.empty());
  }
}

// Each case names the entry command chosen for its words, or an empty string when none is chosen.
TEST(CommandTable, FindsCommandsByTheirWords) {
  struct Case {
    std::vector<std::string> words;
    std::string entry;  // the entry command taken, "" for none
  } cases[] = {
      {{"version"}, "version"},
      {{"--version"}, "--version"},
      {{"version", "now"}, ""},  // then the management table
      {{"--version", "x"}, ""},  // then the direct mode
      {{"ssh"}, "ssh"},
      {{"shell", "--usb", "x"}, "shell"},
      {{"dev", "status"}, "dev"},
      {{"logs", "-f"}, "logs"},
      {{"proxy"}, "proxy"},
      {{"hardware", "extra", "words"}, "hardware"},
      {{"Hardware"}, ""},
      {{"provision"}, ""},
      {{"login"}, ""},
      {{}, ""},
  };
  // An onlyWord entry such as version is taken only when it stands alone, so "version now" yields
  // none. The lookup is case-sensitive, which is why "Hardware" finds nothing, and provision and
  // login are not entry commands.
  for (const auto& c : cases) {
    const commandEntry* found = findEntry(c.words);
    EXPECT_EQ(found ? std::string(found->command) : "", c.entry)
        << (c.words.empty() ? "(no words)" : c.words[0]);
  }
  // Provision is found only as a hand-over. The management lookups cover each scope: devices
  // follow needs a project, projects use needs only the options, and teams show needs a team.
  EXPECT_NE(findHandover("provision"), nullptr);
  EXPECT_EQ(findManagement("devices", "follow")->scope, commandScope::Project);
  EXPECT_EQ(findManagement("projects", "use")->scope, commandScope::Profile);
  EXPECT_EQ(findManagement("teams", "show")->scope, commandScope::Team);
  // Entry words such as ssh, and unknown subcommands such as teams list, have no management entry.
  EXPECT_EQ(findManagement("ssh", ""), nullptr);
  EXPECT_EQ(findManagement("teams", "list"), nullptr);
  // Only login, logout and whoami count as one-word commands, and an empty word does not.
  for (const char* word : {"login", "logout", "whoami"}) EXPECT_TRUE(isOneWordCommand(word));
  for (const char* word : {"projects", "provision", "ssh", "version", ""}) {
    EXPECT_FALSE(isOneWordCommand(word)) << word;
  }
}

// Each entry command here fails with a message that names its word, and nothing is written to
// either stream.
TEST(CommandTable, UnlandedCommandsSayWhatIsMissing) {
  std::ostringstream out, err;
  for (const char* word : {"ssh", "shell", "dev", "logs", "proxy"}) {
    std::vector<std::string> words{word, "--device", "x"};
    EXPECT_EQ(testing::ErrorOf([&] { EntryCommand(words, out, err); }),
              std::string(word) + " is not available in this build");
  }
  // Without an installed handler, provision fails the same way through Command.
  std::vector<std::string> provision{"provision", "create"};
  EXPECT_EQ(testing::ErrorOf([&] { Command(provision, out, err); }),
            "provision is not available in this build");
  EXPECT_EQ(out.str() + err.str(), "");
}

// The installed provision handler writes here, so the test can check the exact words it was given.
std::vector<std::string> handedOver;

TEST(CommandTable, ProvisionGoesToTheInstalledHandlerBeforeAnyOptionIsRead) {
  // The lambda captures nothing, so it converts to the wordsHandler function pointer.
  SetProvisionCommand([](std::span<const std::string> words, std::ostream& out, std::ostream&) {
    handedOver.assign(words.begin(), words.end());
    out << "handled";
  });
  std::ostringstream out, err;
  // --bogus and --help would stop an option parser, so a handler that receives all three words,
  // program word included, shows that provision gets them unparsed.
  std::vector<std::string> words{"provision", "--bogus", "--help"};
  Command(words, out, err);
  // Uninstalled right away so later tests see a build without provision, and the last check shows
  // that removal works.
  SetProvisionCommand(nullptr);
  EXPECT_EQ(handedOver, words);
  EXPECT_EQ(out.str(), "handled");
  EXPECT_EQ(testing::ErrorOf([&] { Command(words, out, err); }),
            "provision is not available in this build");
}

}  // namespace
}  // namespace molv::op
