#pragma once

#include <string>

#include "platform/file.h"

namespace molv::platform {

// Makes newPath a second name of the file at existing. An existing newPath is never replaced: the
// call fails with the system's error (kind Exists). Both names must be on one volume.
void Link(const std::string& existing, const std::string& newPath);

// Lets a test stand in for a volume that refuses hard links: while a hook is set, Link calls it
// first, and what it throws is Link's failure. Returns the hook it replaces; nullptr clears it.
using LinkHook = void (*)(const std::string& existing, const std::string& newPath);
LinkHook SetLinkHookForTesting(LinkHook hook);

}  // namespace molv::platform
