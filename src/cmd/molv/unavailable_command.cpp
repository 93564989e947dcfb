// The commands whose packages this build does not have yet.
#include "cmd/molv/unavailable_command.h"

#include <string>

#include "core/error.h"

namespace molv {

void notInThisBuild(std::string_view words) {
  throw Error(std::string(words) + " is not available in this build");
}

}  // namespace molv
