#include <unistd.h>

#include <cerrno>

#include "platform/internal/link.h"
#include "platform/os_error.h"

namespace molv::platform::internal {

void linkNative(const std::string& existing, const std::string& newPath) {
  const std::string both = existing + " " + newPath;
  CheckPathText("link", both);
  if (::link(existing.c_str(), newPath.c_str()) != 0) throw PathError("link", both, errno);
}

}  // namespace molv::platform::internal
