#pragma once

#include <string>

#include "core/json.h"
#include "platform/file.h"
#include "platform/remove_guard.h"

namespace molv::op {

// The file for a secret that the service shows only once. It is made before the request, so that
// an unusable path is found before anything is minted, and removed again unless the reply lands
// in it.
class secretOutput {
 public:
  explicit secretOutput(const std::string& path);

  // One compact JSON line, flushed to stable storage.
  template <typename T>
  void Write(const T& v) {
    writeLine(json::Encode(v) + "\n");
  }

 private:
  void writeLine(const std::string& line);

  platform::RemoveGuard guard_;  // before the file: it is closed before it is removed
  platform::File file_;
};

}  // namespace molv::op
