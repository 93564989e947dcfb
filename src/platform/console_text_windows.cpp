#include <windows.h>

#include "platform/console.h"
#include "platform/console_text.h"
#include "platform/internal/console_windows.h"
#include "platform/os_error.h"

namespace molv::platform {

TextOutput::TextOutput(File file) : file_(std::move(file)) {
  if (IsConsole(file_.NativeHandle())) console_.emplace();
}

namespace {

void writeCharacters(const File& file, std::u16string_view text) {
  const std::wstring characters = internal::WideOf(text);
  const auto console = reinterpret_cast<HANDLE>(file.NativeHandle());
  for (std::wstring_view left = characters; !left.empty();) {
    const internal::Written n = internal::WriteConsoleSome(console, left);
    if (n.units == 0) throw PathError("write", file.Name(), static_cast<int>(n.error));
    left.remove_prefix(n.units);
  }
}

}  // namespace

void TextOutput::Write(std::string_view text) {
  if (!console_) return file_.Write(text);
  writeCharacters(file_, console_->Decode(text));
}

void TextOutput::Finish() {
  if (console_) writeCharacters(file_, console_->Finish());
}

}  // namespace molv::platform
