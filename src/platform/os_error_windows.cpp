/*
 * Windows side of the error helpers: it maps Win32 error codes to ErrorKind and turns a code into
 * the system's message in UTF-8. ErrorText asks FormatMessageW for the text first in US English,
 * then in the system's default language, and falls back to a numbered text when neither call gives
 * one.
 */
#include <windows.h>

#include <string>

#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::platform {

namespace {

ErrorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      return ErrorKind::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return ErrorKind::Exists;
    case ERROR_ACCESS_DENIED:
      return ErrorKind::Permission;
    case ERROR_DIRECTORY:
      return ErrorKind::NotDirectory;
    case ERROR_OPERATION_ABORTED:
      return ErrorKind::Interrupted;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Other;
  }
}

std::size_t formatMessage(DWORD code, DWORD language, wchar_t* buffer, DWORD size) {
  return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                        language, buffer, size, nullptr);
}

}  // namespace

std::string ErrorText(int code) {
  const auto winCode = static_cast<DWORD>(code);
  wchar_t buffer[512];
  // US English is asked for first; language 0 then lets the system choose when the first call
  // yields nothing.
  std::size_t n = formatMessage(winCode, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 512);
  if (n == 0) n = formatMessage(winCode, 0, buffer, 512);
  if (n == 0) return "winapi error #" + std::to_string(winCode);
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r' || buffer[n - 1] == L' ')) --n;
  // The trailing CR, LF and blanks of the system message are cut off, so the text ends cleanly
  // after "op: ".
  return Narrow(std::wstring_view(buffer, n));
}

ErrorKind errorKind(int code) { return kindOf(static_cast<DWORD>(code)); }

int invalidNameCode() { return ERROR_INVALID_NAME; }

}  // namespace molv::platform
