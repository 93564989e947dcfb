#include <process.h>

#include <stdexcept>

#include "provisionmedia/testing/process.h"
#include "provisionmedia/testing/runtime.h"

namespace molv::provisionmedia::internal {

// The temporary folder is the user's own.
std::string userSuffix() { return ""; }

std::string processId() { return std::to_string(::_getpid()); }

// The tests that share full-size artifacts run on the Linux host only.
SharedFile Shared(const std::string&, const std::string&,
                  const std::function<std::string(const std::string&)>&) {
  throw std::runtime_error("no shared test files on Windows");
}

}  // namespace molv::provisionmedia::internal
