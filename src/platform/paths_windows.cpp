/*
 * Windows folders for configuration, cache and temporary files, taken from %AppData%,
 * %LocalAppData% and GetTempPathW; NullDevice names NUL.
 */
#include <windows.h>

#include "core/error.h"
#include "platform/paths.h"
#include "platform/process_args.h"
#include "platform/utf16_windows.h"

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

std::string TempDir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  // GetTempPathW gives 0 on failure and the needed size when the buffer is too small; either
  // result is refused here.
  if (n == 0 || n > MAX_PATH + 1) throw Error("the temporary folder is not known");
  return Narrow(std::wstring_view(buffer, n));
}

std::string NullDevice() { return "NUL"; }

}  // namespace molv::platform
