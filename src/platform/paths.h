#pragma once

#include <string>

namespace molv::platform {

// The user's configuration folder: %AppData% on Windows; $XDG_CONFIG_HOME, else $HOME/.config,
// elsewhere. Throws Error when the environment does not say.
std::string UserConfigDir();

// The user's cache folder: %LocalAppData% on Windows; $XDG_CACHE_HOME, else $HOME/.cache,
// elsewhere. Throws Error when the environment does not say.
std::string UserCacheDir();

// The system's folder for temporary files: GetTempPathW on Windows; $TMPDIR, else /tmp,
// elsewhere.
std::string TempDir();

// The name of the null device for a program's options: "NUL" on Windows, "/dev/null" elsewhere.
std::string NullDevice();

}  // namespace molv::platform
