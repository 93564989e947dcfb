/*
 * Windows side of TextOutput: when the file is a console, UTF-8 is decoded to UTF-16 and written
 * as characters, and anything else gets the bytes unchanged.
 */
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
  const auto console = reinterpret_cast<HANDLE>(file.NativeHandle());
  // A nonzero result is the Windows error code, reported as a write failure under the file's name.
  if (const DWORD error = internal::WriteConsoleAll(console, text)) {
    throw PathError("write", file.Name(), static_cast<int>(error));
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
