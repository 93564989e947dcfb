// The commands whose handlers this build does not have yet: ssh, shell, dev, logs, proxy and
// provision. Each refuses with its own first word.
#include <ostream>
#include <span>
#include <string>

#include "core/error.h"

namespace molv::op {

void notInThisBuild(std::span<const std::string> words, std::ostream&, std::ostream&) {
  throw Error(words.front() + " is not available in this build");
}

}  // namespace molv::op
