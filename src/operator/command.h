#pragma once

#include <ostream>
#include <span>
#include <string>

namespace molv::op {

// What a management command's handler gets (operator/internal/command_run.h).
struct commandRun;
using runHandler = void (*)(const commandRun& r);

// What the shared runner needs to know of one management command.
struct managementCommand {
  runHandler run = nullptr;        // nullptr: no such command, refused once the options are checked
  bool needsProject = true;        // the run's project must be a valid ID before the handler runs
  bool positionalProject = false;  // a first word that is not an option names the project
  bool takesNoExpiry = false;
  int deadlineSeconds = 45;
};

// Runs one management command: command and sub are its words (sub is empty for login, logout and
// whoami), words are those after them. Parses the shared option set, resolves the run's profile
// and hands the run to c.run. Results go to out; notices, prompts and the option parser's
// messages go to err. Throws the command's error.
void RunManagement(const managementCommand& c, const std::string& command, const std::string& sub,
                   std::span<const std::string> words, std::ostream& out, std::ostream& err);

// The entry's own commands; further words are ignored.
void printVersion(std::span<const std::string>, std::ostream& out, std::ostream&);
void printHardware(std::span<const std::string>, std::ostream& out, std::ostream&);

// The management handlers, each defined in the file named after its command group.
void loginCommand(const commandRun&);
void logoutCommand(const commandRun&);
void whoamiCommand(const commandRun&);
void teamsShow(const commandRun&);
void projectsList(const commandRun&);
void projectsUse(const commandRun&);
void projectsCurrent(const commandRun&);
void projectsCreate(const commandRun&);
void devicesList(const commandRun&);
void devicesShow(const commandRun&);
void devicesFollow(const commandRun&);
void devicesDelete(const commandRun&);
void trainsList(const commandRun&);
void trainsPin(const commandRun&);
void releasesList(const commandRun&);
void releasesShow(const commandRun&);
void releasesPublish(const commandRun&);
void platformList(const commandRun&);
void platformShow(const commandRun&);
void osStatus(const commandRun&);
void osAssign(const commandRun&);
void osPolicy(const commandRun&);
void osSetPolicy(const commandRun&);
void enrollCreate(const commandRun&);
void tokensList(const commandRun&);
void tokensCreate(const commandRun&);
void tokensRevoke(const commandRun&);

}  // namespace molv::op
