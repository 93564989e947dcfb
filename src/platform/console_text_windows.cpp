#include <windows.h>

#include "platform/console.h"
#include "platform/console_text.h"
#include "platform/internal/console_windows.h"
#include "platform/os_error.h"

namespace molv::platform {

TextOutput::TextOutput(File file) : file_(std::move(file)) {
  if (IsConsole(file_.NativeHandle())) console_.emplace();
}

void TextOutput::Write(std::string_view text) {
  if (!console_) return file_.Write(text);
  const std::wstring characters = internal::WideOf(console_->Decode(text));
  const auto console = reinterpret_cast<HANDLE>(file_.NativeHandle());
  for (std::wstring_view left = characters; !left.empty();) {
    const DWORD n = internal::WriteConsoleSome(console, left);
    if (n == 0) throw PathError("write", file_.Name(), static_cast<int>(GetLastError()));
    left.remove_prefix(n);
  }
}

}  // namespace molv::platform
