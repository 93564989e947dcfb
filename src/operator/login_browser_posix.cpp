#include <string>

#include "operator/login.h"
#include "platform/process.h"
#include "platform/process_args.h"

namespace molv::op {

// The development host's stand-in for the Windows URL handler: the program that BROWSER names,
// else xdg-open, with the URL as its only argument.
void openBrowser(const std::string& url) {
  std::string program = "xdg-open";
  if (auto browser = platform::Getenv("BROWSER"); browser && !browser->empty()) program = *browser;
  // The command need not wait for the launcher.
  platform::Process::Start({program, url}).Release();
}

}  // namespace molv::op
