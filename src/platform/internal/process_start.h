#pragma once

#include <string>
#include <vector>

namespace molv::platform {

// Refuses what no system can start: no program, or a word with a NUL byte, which a C string would
// cut short. invalidCode is the system's code for an invalid argument.
void checkStartArguments(const std::vector<std::string>& argv, int invalidCode);

}  // namespace molv::platform
