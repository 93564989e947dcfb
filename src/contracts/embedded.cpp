/*
 * Reports an undecodable built-in text on standard error, then aborts the process.
 */
#include "contracts/embedded.h"

#include <cstdio>
#include <cstdlib>

namespace molv::contracts {

void defect(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace molv::contracts
