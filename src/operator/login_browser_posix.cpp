#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "operator/login.h"
#include "platform/process_args.h"

extern char** environ;

namespace molv::op {

// The development host's stand-in for the Windows URL handler: the program that BROWSER names,
// else xdg-open, with the URL as its only argument.
void openBrowser(const std::string& url) {
  std::string program = "xdg-open";
  if (auto browser = platform::Getenv("BROWSER"); browser && !browser->empty()) program = *browser;
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw Error("start " + program + ": " + std::strerror(rc));
  // The launcher is reaped in the background so that the command need not wait for it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace molv::op
