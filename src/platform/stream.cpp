#include "platform/stream.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "core/ascii.h"
#include "core/error.h"

namespace molv::platform {

void WriteStream(std::ostream& out, std::string_view text) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (out) return;
  int code = errno;
  out.clear();
  // Streams report C runtime errno values on every system, so the generic texts apply.
  std::string reason = code == 0 ? "write failed" : std::generic_category().message(code);
  if (!reason.empty()) reason[0] = ascii::ToLower(reason[0]);
  throw Error("write standard output: " + reason);
}

}  // namespace molv::platform
