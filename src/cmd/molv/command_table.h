#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "operator/command.h"
#include "provision/command.h"

namespace molv {

// How a command is reached. The entry takes some first words itself. The management commands
// differ in what they need before they run: nothing beyond the options (Profile), a team (Team)
// or a project too (Project). The provision word's rows: the guided run and the install monitor
// get their words as they come (ProvisionWords); the other subcommands get the parsed provisioning
// options, before the profile is resolved (ProvisionOptions) or with its client (ProvisionProfile).
enum class commandScope {
  Entry,
  Profile,
  Team,
  Project,
  ProvisionWords,
  ProvisionOptions,
  ProvisionProfile
};

// Entry handlers get all the words after the program name; the guided run the words after
// "provision", the install monitor those after "monitor".
using wordsHandler = void (*)(std::span<const std::string> words, std::ostream& out,
                              std::ostream& err);
using subcommandHandler = void (*)(const provision::provisionRun& r);

// Every row has the handler of its scope, and only that one.
struct commandEntry {
  std::string_view command = {};
  std::string_view sub = {};    // empty for a command of one word and for the guided run
  std::string_view usage = {};  // its help lines without the leading "  molv ", one per line
  commandScope scope = commandScope::Project;
  wordsHandler words = nullptr;            // Entry and ProvisionWords
  op::runHandler run = nullptr;            // Profile, Team and Project
  subcommandHandler subcommand = nullptr;  // ProvisionOptions and ProvisionProfile
  bool onlyWord = false;                   // Entry: taken only when it is the run's only word
  bool positionalProject = false;
  bool takesNoExpiry = false;
  int deadlineSeconds = 45;  // Profile, Team and Project
};

// Every command of the program, in the order of the help text.
std::span<const commandEntry> commandTable();

// The entry command that the words select, or nullptr.
const commandEntry* findEntry(std::span<const std::string> words);
// The management command of these words, or nullptr.
const commandEntry* findManagement(std::string_view command, std::string_view sub);
// True for the management commands without a subcommand (login, logout, whoami).
bool isOneWordCommand(std::string_view command);
// The row of the provision word with this subcommand ("" for the guided run), or nullptr.
const commandEntry* findProvision(std::string_view sub);

// The help text: the usage lines of the table in order, then the notes.
std::string helpText();

}  // namespace molv
