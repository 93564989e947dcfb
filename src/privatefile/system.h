#pragma once

#include <string>

#include "platform/file.h"

// The system's half of the package, in file_posix.cpp and file_windows.cpp.
namespace molv::privatefile {

// The owner and access check of an object whose link-free status was just read.
void check(const std::string& path, const platform::FileStatus& status);

// Creates the directory itself as private; one that appeared in the meantime is not an error.
void makePrivateDir(const std::string& path);

}  // namespace molv::privatefile
