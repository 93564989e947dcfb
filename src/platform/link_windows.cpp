#include <windows.h>

#include "platform/internal/link.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::platform::internal {

void linkNative(const std::string& existing, const std::string& newPath) {
  const std::string both = existing + " " + newPath;
  CheckPathText("link", both);
  if (!CreateHardLinkW(Widen(newPath).c_str(), Widen(existing).c_str(), nullptr)) {
    throw PathError("link", both, static_cast<int>(GetLastError()));
  }
}

}  // namespace molv::platform::internal
