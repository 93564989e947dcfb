#include "platform/os_error.h"

#include <string>

namespace molv::platform {

SystemError PathError(std::string_view op, std::string_view path, int code) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += ErrorText(code);
  return {std::move(message), errorKind(code), code};
}

SystemError CallError(std::string_view op, int code) {
  std::string message(op);
  message += ": ";
  message += ErrorText(code);
  return {std::move(message), errorKind(code), code};
}

void CheckPathText(std::string_view op, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return;
  // Error texts are C strings in the end; the NUL is shown rather than cutting the text short.
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "\\x00";
    } else {
      shown += c;
    }
  }
  throw PathError(op, shown, invalidNameCode());
}

}  // namespace molv::platform
