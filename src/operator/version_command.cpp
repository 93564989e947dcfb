// molv version
#include <ostream>
#include <span>
#include <string>

#include "build_info.h"
#include "operator/command.h"
#include "platform/stream.h"

namespace molv::op {

// Writes one line, "molv VERSION (COMMIT)", to out; the words and the error stream go unused.
void printVersion(std::span<const std::string>, std::ostream& out, std::ostream&) {
  platform::WriteStream(out,
                        std::string("molv ") + build::kVersion + " (" + build::kCommit + ")\n");
}

}  // namespace molv::op
