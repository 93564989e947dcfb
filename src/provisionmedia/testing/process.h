#pragma once

#include <string>

namespace molv::provisionmedia::internal {

// What the name of this user's folder under the system's temporary folder ends with: where users
// share that folder, their folders must not meet.
std::string userSuffix();

// This process's id, which keeps the temporary files of concurrent test processes apart.
std::string processId();

}  // namespace molv::provisionmedia::internal
