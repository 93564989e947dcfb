#pragma once

#include <string_view>

#include "provision/command.h"

namespace molv {

// Refuses a command whose package this build does not have yet, naming it by its words.
[[noreturn]] void notInThisBuild(std::string_view words);

}  // namespace molv
