#pragma once

#include <span>
#include <string>

namespace molv {

// One raw request against the management API, for a command line whose first word is an option.
void directRequest(std::span<const std::string> words);

}  // namespace molv
