#pragma once

#include <chrono>

namespace molv::guided {

// How far the local time zone lies east of UTC at the moment t.
std::chrono::seconds localOffset(std::chrono::sys_seconds t);

}  // namespace molv::guided
