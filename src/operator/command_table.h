#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace molv::op {

struct commandRun;

// How a command is reached. The entry takes some first words itself; provision gets its words
// before any option is parsed; the management commands differ in what they need before they run:
// nothing beyond the options (Profile), a team (Team) or a project too (Project).
enum class commandScope { Entry, Handover, Profile, Team, Project };

// Entry and hand-over handlers get all the words after the program name.
using wordsHandler = void (*)(std::span<const std::string> words, std::ostream& out,
                              std::ostream& err);
using runHandler = void (*)(const commandRun& r);

struct commandEntry {
  std::string_view command = {};
  std::string_view sub = {};    // empty for a command of one word
  std::string_view usage = {};  // its help lines without the leading "  molv ", one per line
  commandScope scope = commandScope::Project;
  wordsHandler words = nullptr;  // Entry and Handover
  runHandler run = nullptr;      // Profile, Team and Project
  bool onlyWord = false;         // Entry: taken only when it is the run's only word
  bool positionalProject = false;
  bool takesNoExpiry = false;
  int deadlineSeconds = 45;
};

// Every command of the program, in the order of the help text.
std::span<const commandEntry> commandTable();

// The entry command that the words select, or nullptr.
const commandEntry* findEntry(std::span<const std::string> words);
// The command that the first word alone selects for hand-over (provision), or nullptr.
const commandEntry* findHandover(std::string_view command);
// The management command of these words, or nullptr.
const commandEntry* findManagement(std::string_view command, std::string_view sub);
// True for the management commands without a subcommand (login, logout, whoami).
bool isOneWordCommand(std::string_view command);

// Installs the handler of provision, which lives in a package above this one; the program entry
// calls it before dispatch. Without it the word is refused as not in this build.
void SetProvisionCommand(wordsHandler handler);

// The help text: the usage lines of the table in order, then the notes.
std::string helpText();

}  // namespace molv::op
