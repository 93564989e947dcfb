#include <cerrno>
#include <cstring>
#include <string>

#include "core/ascii.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace {

ErrorKind kindOf(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::Exists;
    case EACCES:
    case EPERM:
      return ErrorKind::Permission;
    case ENOTDIR:
      return ErrorKind::NotDirectory;
    case EISDIR:
      return ErrorKind::IsDirectory;
    case EINTR:
      return ErrorKind::Interrupted;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace

std::string ErrorText(int code) {
  char buffer[256];
  // The GNU strerror_r, which may return a static text instead of filling the buffer.
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  // The C library capitalises its texts; the program's error texts are lower case throughout.
  if (!text.empty() && !(text.size() > 1 && ascii::IsUpper(text[1]))) {
    text[0] = ascii::ToLower(text[0]);
  }
  return text;
}

ErrorKind errorKind(int code) { return kindOf(code); }

int invalidNameCode() { return EINVAL; }

}  // namespace molv::platform
