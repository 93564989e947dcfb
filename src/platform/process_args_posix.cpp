/*
 * POSIX arguments and environment: SetArguments stores main's words under a mutex for Arguments to
 * copy, Getenv wraps std::getenv, and the standard streams need no setup.
 */
#include <cstdlib>
#include <mutex>

#include "platform/process_args.h"

namespace molv::platform {

namespace {

std::mutex argumentsMu;
std::vector<std::string> arguments;

}  // namespace

void SetArguments(int argc, char** argv) {
  std::lock_guard lock(argumentsMu);
  arguments.assign(argv, argv + argc);
}

std::vector<std::string> Arguments() {
  std::lock_guard lock(argumentsMu);
  return arguments;
}

std::optional<std::string> Getenv(std::string_view name) {
  // A NUL would end the C string early and look up a shorter name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetupStandardStreams() {}

}  // namespace molv::platform
