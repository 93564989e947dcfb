#include <process.h>

#include "provisionmedia/testing/process.h"

namespace molv::provisionmedia::internal {

// The temporary folder is the user's own.
std::string userSuffix() { return ""; }

std::string processId() { return std::to_string(::_getpid()); }

}  // namespace molv::provisionmedia::internal
