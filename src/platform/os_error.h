#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace molv::platform {

// Failures of system calls in the conventional form "<op> <path>: <system text>". The code is errno
// on POSIX and a Win32 error code on Windows; it also decides the error's kind.
SystemError PathError(std::string_view op, std::string_view path, int code);
// The same for calls that name no path: "<op>: <system text>".
SystemError CallError(std::string_view op, int code);
// The system's own text for code ("no such file or directory" on POSIX).
std::string ErrorText(int code);
// Refuses a path with a NUL byte, which the system would silently cut short, as the system refuses
// an invalid name ("invalid argument" on POSIX).
void CheckPathText(std::string_view op, std::string_view path);

// Each system's own: the kind of an error code, and the code of an invalid file name.
ErrorKind errorKind(int code);
int invalidNameCode();

}  // namespace molv::platform
