#include "core/error.h"
#include "platform/paths.h"
#include "platform/process_args.h"

namespace molv::platform {

namespace {

std::string folderFrom(const char* variable) {
  std::string dir = Getenv(variable).value_or("");
  if (dir.empty()) throw Error(std::string("%") + variable + "% is not defined");
  return dir;
}

}  // namespace

std::string UserConfigDir() { return folderFrom("AppData"); }

std::string UserCacheDir() { return folderFrom("LocalAppData"); }

std::string NullDevice() { return "NUL"; }

}  // namespace molv::platform
