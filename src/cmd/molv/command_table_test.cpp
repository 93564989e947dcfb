/*
 * Checks the command table against the commands the program accepts: the help text it prints, the
 * rule that each row carries exactly the handler its scope calls for, and the lookups that pick an
 * entry row, a management row or a provisioning row from the words. Further tests drive Command
 * itself with word lists that fail early and compare the thrown error text, which shows the
 * handler each word reaches and the order in which the provisioning checks run. testing::ErrorOf
 * turns a thrown error into its text, and yields "(no error)" when nothing throws. The dispatch
 * tests also expect both streams to stay empty, so a refusal must come before any output.
 */
#include "cmd/molv/command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/molv/command.h"
#include "media/elevation.h"
#include "media/media.h"
#include "operator/defaults.h"
#include "operator/profile.h"
#include "provision/profile.h"
#include "testing/testing.h"

namespace molv {
namespace {

using enum commandScope;
using op::kDefaultManagementOrigin;

// The help text is the system's own, byte for byte; the table's usage lines make it.
TEST(CommandTable, HelpTextIsExact) {
  // The login line embeds the default management origin, so the expected text follows that
  // constant rather than a fixed URL.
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
  EXPECT_EQ(helpText(), help);
  std::ostringstream out, err;
  // An empty word list is a help request: it prints the text on the output stream, writes nothing
  // to the error stream and returns without throwing.
  Command({}, out, err);
  EXPECT_EQ(out.str(), help);
  EXPECT_EQ(err.str(), "");
}

// Walks every row and checks its handler pointers against its scope: Entry and ProvisionWords rows
// take the raw words, ProvisionOptions and ProvisionProfile rows take a subcommand handler, and
// every other scope takes a run handler.
TEST(CommandTable, EveryCommandHasTheHandlerOfItsScope) {
  for (const auto& c : commandTable()) {
    // The loop body runs once per row, so the trace names the row in any failure.
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.sub));
    const bool byWords = c.scope == Entry || c.scope == ProvisionWords;
    const bool bySubcommand = c.scope == ProvisionOptions || c.scope == ProvisionProfile;
    // Dispatch calls the handler of the row's scope without looking: none may be missing.
    EXPECT_EQ(c.words != nullptr, byWords);
    EXPECT_EQ(c.subcommand != nullptr, bySubcommand);
    EXPECT_EQ(c.run != nullptr, !byWords && !bySubcommand);
    // The help text puts one line break after each usage line, so a usage line with its own
    // trailing newline would add a blank line.
    EXPECT_FALSE(c.usage.ends_with("\n"));
    // An Entry row is chosen without a subcommand word, so its sub must be empty.
    EXPECT_FALSE(c.scope == Entry && !c.sub.empty());
    // The provisioning scopes belong to the provision command alone, and every provision row uses
    // one of them.
    EXPECT_EQ(c.command == "provision", c.scope == ProvisionWords || bySubcommand);
  }
}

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
  // version and --version match only as a single word, while ssh, shell, dev, logs, proxy and
  // hardware match with any words after them. Matching is case-sensitive, provision and login have
  // no entry row, and an empty list matches nothing. findEntry gives null when nothing matches,
  // which the case records as "".
  for (const auto& c : cases) {
    const commandEntry* found = findEntry(c.words);
    EXPECT_EQ(found ? std::string(found->command) : "", c.entry)
        << (c.words.empty() ? "(no words)" : c.words[0]);
  }
  // findManagement takes the command and subcommand words and returns the row whose scope decides
  // what is resolved: devices follow is per project, projects use per profile, teams show per
  // team.
  EXPECT_EQ(findManagement("devices", "follow")->scope, Project);
  EXPECT_EQ(findManagement("projects", "use")->scope, Profile);
  EXPECT_EQ(findManagement("teams", "show")->scope, Team);
  // These give null: ssh is an entry row, teams has no list row, and provision rows are found only
  // through findProvision.
  EXPECT_EQ(findManagement("ssh", ""), nullptr);
  EXPECT_EQ(findManagement("teams", "list"), nullptr);
  EXPECT_EQ(findManagement("provision", "create"), nullptr);
  // findProvision keys on the word after provision; the empty word selects the guided run, whose
  // handler takes the words as they stand.
  EXPECT_EQ(findProvision("create")->scope, ProvisionProfile);
  EXPECT_EQ(findProvision("target")->scope, ProvisionOptions);
  EXPECT_EQ(findProvision("")->scope, ProvisionWords);
  EXPECT_EQ(findProvision("list"), nullptr);
  // Only login, logout and whoami count as one-word commands; the empty word, commands with
  // subcommands and entry commands do not.
  for (const char* word : {"login", "logout", "whoami"}) EXPECT_TRUE(isOneWordCommand(word));
  for (const char* word : {"projects", "provision", "ssh", "version", ""}) {
    EXPECT_FALSE(isOneWordCommand(word)) << word;
  }
}

// ssh and shell reach the same handler, so the same options give the same refusal: direct
// transport without --host.
TEST(CommandTable, SshAndShellRunTheShellCommand) {
  std::ostringstream out, err;
  for (const char* word : {"ssh", "shell"}) {
    std::vector<std::string> words{word, "--transport", "direct"};
    EXPECT_EQ(testing::ErrorOf([&] { Command(words, out, err); }),
              "choose cloud relay or direct transport with --host; no automatic fallback");
  }
  // The two runs share the streams, and neither writes anything before refusing.
  EXPECT_EQ(out.str() + err.str(), "");
}

// dev hands its own words to the local development command.
TEST(CommandTable, DevGoesToLocalDevelopment) {
  std::ostringstream out, err;
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"dev"},
       "usage: molv dev status|sync --device ID --host LAN_HOST [--project PROJECT]"
       " [--profile PROFILE]"},
      {{"dev", "keygen"}, "--key required"},
      {{"dev", "keygen", "x"}, "unexpected local development argument"},
  };
  // Each word list fails inside the development command's own parsing, which shows that dev passed
  // its words on: no words gives its usage line, keygen alone lacks --key, and keygen with a stray
  // word is refused as an argument.
  for (const auto& c : cases) {
    EXPECT_EQ(testing::ErrorOf([&] { Command(c.words, out, err); }), c.error) << c.words.size();
  }
  EXPECT_EQ(out.str() + err.str(), "");
}

// The provision word's checks run in their order: the guided run and the monitor take their words
// unread, the other subcommands parse the shared options, those without a profile come first, and
// a word that names none is refused only after the profile is resolved.
TEST(CommandTable, ProvisionDispatchesInItsOrder) {
  // The temporary directory holds one path that does not exist and one file with an unterminated
  // JSON object.
  const testing::TempDir dir;
  const std::string missing = dir.File("missing.json");
  const std::string broken = dir.File("broken.json");
  std::ofstream(broken) << "{";
  // The broken profile's expected error is taken from op::Resolve itself, so the test follows the
  // parser's wording instead of fixing it.
  const std::string brokenText = testing::ErrorOf([&] { op::Resolve(broken, ""); });
  // flash reaches the writer: elevation first, then the media file.
  const std::string mediaText =
      media::writerElevated()
          ? testing::ErrorOf([&] {
              media::ProvisionMedia m;
              // The expected text comes from the same private JSON reader on the same missing
              // path.
              provision::privateJSON(missing, m);
            })
          : "SD writing requires Administrator; use molv provision for the UAC prompt";
  // If Resolve accepted the broken file, brokenText would be "(no error)" and the case using it
  // would prove nothing.
  ASSERT_NE(brokenText, "(no error)");
  // The order shows in the pairs: target with a broken profile still fails on its own --output, so
  // option-only subcommands never resolve the profile; bogus with leftover words fails the shared
  // parse first; bogus with a broken profile fails in Resolve before the unknown word is refused;
  // with a missing config file, Resolve passes and the unknown word, monitors or empty, is
  // refused.
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"provision", "--resume", "x"}, "invalid setup ID"},
      {{"provision", "--setup", "x.json", "--image", "y.img"},
       "choose a setup profile or a prepared image"},
      {{"provision", "monitor", "left", "over"}, "invalid provisioning monitor options"},
      {{"provision", "target", "left", "over"}, "unexpected provisioning arguments"},
      {{"provision", "bogus", "left"}, "unexpected provisioning arguments"},
      {{"provision", "target", "--config", broken}, "--output required"},
      {{"provision", "media", "--output", "o"}, "--device and --output required"},
      {{"provision", "media", "--device", "d", "--output", "o", "--topology", "nvme-direct"},
       "native direct NVMe writer is not qualified on this host"},
      {{"provision", "media", "--device", "d", "--output", "o"},
       "whole PhysicalDrive path required"},
      {{"provision", "flash", "--image", "i", "--media", "m"},
       "--image, --media and explicit --yes required"},
      {{"provision", "flash", "--image", "i", "--media", missing, "--yes"}, mediaText},
      {{"provision", "bogus", "--config", broken}, brokenText},
      {{"provision", "monitors", "--config", missing}, "unknown provisioning command"},
      {{"provision", "", "--config", missing}, "unknown provisioning command"},
      {{"provision", "prepare", "--config", missing},
       "--provisioning-profile and --output required"},
  };
  // Each case gets fresh streams; c.words[1] names the case in a failure, so every case has at
  // least two words.
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(testing::ErrorOf([&] { Command(c.words, out, err); }), c.error) << c.words[1];
    EXPECT_EQ(out.str() + err.str(), "") << c.words[1];
  }
}

// --help on a provisioning subcommand lists its options on the error stream and ends without
// throwing; the check looks only for the device option's name.
TEST(CommandTable, AnOptionListRequestOfASubcommandSucceeds) {
  std::ostringstream out, err;
  std::vector<std::string> words{"provision", "media", "--help"};
  Command(words, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("-device"), std::string::npos);
}

}  // namespace
}  // namespace molv
