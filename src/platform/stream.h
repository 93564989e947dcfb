#pragma once

#include <ostream>
#include <string_view>

namespace molv::platform {

// Writes text to out and flushes it, so that a failed write (a closed pipe, a full disk) is the
// command's error rather than a silent loss: "write standard output: broken pipe".
void WriteStream(std::ostream& out, std::string_view text);

}  // namespace molv::platform
