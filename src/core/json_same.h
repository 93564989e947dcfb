#pragma once

#include <string_view>

namespace molv::json {

// Whether two JSON texts hold the same value: member order ignored, numbers compared as doubles
// (so 1.0 equals 1), arrays in order. False when either text is not JSON.
bool sameJSON(std::string_view a, std::string_view b);

}  // namespace molv::json
