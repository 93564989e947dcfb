#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "core/json.h"

// How the management commands show a result: indented on a stream, or in a new private file.
namespace molv::op {

// Writes text into a new private file at path and flushes it to disk; the file is deleted again
// when encoding or writing fails, so no partial output is left behind.
void writePrivateOutput(const std::string& path, const std::function<std::string()>& encode);
void writeHuman(std::ostream& w, const std::string& indentedJSON);

// Writes v as JSON indented by two spaces, then a line break.
template <typename T>
void Human(std::ostream& w, const T& v) {
  writeHuman(w, json::Encode(v, json::Layout::Indented));
}

// Writes v as one compact JSON line into a new private file.
template <typename T>
void PrivateOutput(const std::string& path, const T& v) {
  writePrivateOutput(path, [&] { return json::Encode(v) + "\n"; });
}

}  // namespace molv::op
