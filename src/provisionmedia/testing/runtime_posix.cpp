#include <unistd.h>

#include "provisionmedia/testing/process.h"

namespace molv::provisionmedia::internal {

std::string userSuffix() { return "-" + std::to_string(::geteuid()); }

std::string processId() { return std::to_string(::getpid()); }

}  // namespace molv::provisionmedia::internal
