#include "platform/console.h"

namespace molv::platform {

ConsoleRestore& ConsoleRestore::operator=(ConsoleRestore&& other) noexcept {
  if (this != &other) {
    Restore();
    restore_ = std::exchange(other.restore_, {});
  }
  return *this;
}

void ConsoleRestore::Restore() {
  if (auto restore = std::exchange(restore_, {})) restore();
}

}  // namespace molv::platform
