#pragma once

#include <string>

#include "platform/file.h"

namespace molv::privatefile {

// Private files and directories hold credentials, profiles, receipts, caches and setups. They
// belong to the current user and grant access to nobody else: on Windows an owner that is the user
// and a protected access list for the user and SYSTEM (the built-in Administrators are tolerated
// when checking); on POSIX the effective user as owner and no group or other permission bits.
//
// The package's own refusals throw Error with fixed texts; failures of the system throw its
// SystemError unchanged (for example "lstat /p: no such file or directory", kind NotFound).

// The path must name a regular file itself (a link is not followed) and be private.
void CheckFile(const std::string& path);

// The path must name a directory that is not a link, and be private.
void CheckDir(const std::string& path);

// Makes sure the directory exists and is private. A missing one is created private, its missing
// parents with default permissions; an existing one is only checked, never repaired.
void EnsureDir(const std::string& path);

// Creates a new private file, open for writing only and shared with nobody while open. An existing
// path, a link included, is an error (kind Exists) and is left as it was.
platform::File Create(const std::string& path);

}  // namespace molv::privatefile
