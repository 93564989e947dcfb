#include <string>
#include <vector>

#include "operator/login.h"
#include "platform/process_args.h"

namespace molv::op {

// The development host's stand-in for the Windows URL handler: the program that BROWSER names,
// else xdg-open, with the URL as its only argument.
std::vector<std::string> browserCommand(const std::string& url) {
  std::string program = "xdg-open";
  if (auto browser = platform::Getenv("BROWSER"); browser && !browser->empty()) program = *browser;
  return {program, url};
}

}  // namespace molv::op
