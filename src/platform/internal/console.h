#pragma once

// Package-internal: each system's own part of the console.

#include <string>

#include "platform/file.h"

namespace molv::platform {

// A private, non-inherited duplicate of handle with the same access, named name.
File duplicateInput(File::Native handle, std::string name);

}  // namespace molv::platform
