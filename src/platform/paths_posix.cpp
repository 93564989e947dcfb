#include "core/error.h"
#include "platform/paths.h"
#include "platform/process_args.h"

namespace molv::platform {

namespace {

// The XDG variable when set, which must then be absolute, else $HOME with the fallback folder.
std::string xdgDir(const char* variable, const char* fallback) {
  std::string dir = Getenv(variable).value_or("");
  if (!dir.empty()) {
    if (dir[0] != '/') throw Error(std::string("path in $") + variable + " is relative");
    return dir;
  }
  dir = Getenv("HOME").value_or("");
  if (dir.empty()) {
    throw Error(std::string("neither $") + variable + " nor $HOME are defined");
  }
  return dir + fallback;
}

}  // namespace

std::string UserConfigDir() { return xdgDir("XDG_CONFIG_HOME", "/.config"); }

std::string UserCacheDir() { return xdgDir("XDG_CACHE_HOME", "/.cache"); }

std::string TempDir() {
  const std::string dir = Getenv("TMPDIR").value_or("");
  return dir.empty() ? "/tmp" : dir;
}

std::string NullDevice() { return "/dev/null"; }

}  // namespace molv::platform
