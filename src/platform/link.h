#pragma once

#include <string>

#include "platform/file.h"

namespace molv::platform {

// Makes newPath a second name of the file at existing. An existing newPath is never replaced: the
// call fails with the system's error (kind Exists). Both names must be on one volume.
void Link(const std::string& existing, const std::string& newPath);

}  // namespace molv::platform
