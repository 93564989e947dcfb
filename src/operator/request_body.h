#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace molv::op {

// A request body: members in byte order of their names, each value already JSON so that 64-bit
// integers go out exactly.
using body = std::map<std::string, json::Raw>;

template <typename T>
json::Raw raw(const T& v) {
  return json::Raw(json::Encode(v));
}

// A text member that an empty option sends as null.
json::Raw textOrNull(const std::string& s);

// Every comma separates, so "" is one empty part and "a," two parts.
std::vector<std::string> splitCommas(std::string_view text);

// 64 lower-case hexadecimal digits.
bool isDigest(std::string_view text);

// A listing path with its page cursor, when there is one, as a query.
std::string withCursor(std::string path, const std::string& cursor);

}  // namespace molv::op
