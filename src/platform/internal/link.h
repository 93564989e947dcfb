#pragma once

#include <string>

namespace molv::platform::internal {

// The system's own hard link, behind Link and its test hook.
void linkNative(const std::string& existing, const std::string& newPath);

}  // namespace molv::platform::internal
