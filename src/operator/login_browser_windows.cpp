#include <windows.h>

#include <string>
#include <vector>

#include "operator/login.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::op {

// rundll32 of the system folder, by its whole path: by name alone, Windows would look for it in
// molv's own folder and in the current folder first, and a program left there would be handed the
// sign-in URL.
std::vector<std::string> browserCommand(const std::string& url) {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    throw platform::CallError("GetSystemDirectoryW", static_cast<int>(GetLastError()));
  }
  return {platform::Narrow(std::wstring_view(folder, n)) + "\\rundll32.exe",
          "url.dll,FileProtocolHandler",
          url};
}

}  // namespace molv::op
