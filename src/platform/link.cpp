/*
 * Link calls any set test hook first, so a hook that throws keeps the system's link from being
 * made.
 */
#include "platform/link.h"

#include <atomic>

#include "platform/internal/link.h"

namespace molv::platform {
namespace {

std::atomic<LinkHook> testHook{nullptr};

}  // namespace

void Link(const std::string& existing, const std::string& newPath) {
  if (const LinkHook hook = testHook.load()) hook(existing, newPath);
  internal::linkNative(existing, newPath);
}

LinkHook SetLinkHookForTesting(LinkHook hook) { return testHook.exchange(hook); }

}  // namespace molv::platform
