#pragma once

#include <string>

#include "platform/file.h"

namespace molv::platform::internal {

// Opens path for reading without waiting for anything (a pipe's writer): the system's half of
// OpenRegular, which checks what was opened. With Links::Refuse a link at path is not followed.
File OpenReadAtOnce(const std::string& path, Links links);

// Runs the test hook of SetOpenHookForTesting, if one is set; every open for reading calls it
// just before the system's open.
void BeforeOpen(const std::string& path);

}  // namespace molv::platform::internal
