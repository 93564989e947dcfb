#include "platform/remove_guard.h"

#include "core/error.h"
#include "platform/file.h"

namespace molv::platform {

RemoveGuard::~RemoveGuard() { RemoveNow(); }

void RemoveGuard::RemoveNow() {
  if (!armed_) return;
  armed_ = false;
  try {
    Remove(path_);
  } catch (const Error&) {
    // Nothing more can be done about a file that will not go.
  }
}

}  // namespace molv::platform
