#include <string>

#include "operator/login.h"
#include "platform/process.h"

namespace molv::op {

void openBrowser(const std::string& url) {
  // The command need not wait for the launcher.
  platform::Process::Start({"rundll32", "url.dll,FileProtocolHandler", url}).Release();
}

}  // namespace molv::op
