#include <gtest/gtest.h>

#include "platform/internal/console_windows.h"

namespace molv::platform::internal {
namespace {

// A write that reports success with nothing written has no error of its own: the one left from an
// earlier call must not stand in for it.
TEST(ConsoleWrite, AWriteThatTakesNothingHasAnErrorOfItsOwn) {
  struct Case {
    const char* name;
    BOOL ok;
    DWORD n;
    DWORD lastError;
    Written wanted;
  } cases[] = {
      {"took some", TRUE, 5, ERROR_FILE_NOT_FOUND, {5, 0}},
      {"took nothing", TRUE, 0, ERROR_FILE_NOT_FOUND, {0, ERROR_WRITE_FAULT}},
      {"failed", FALSE, 0, ERROR_INVALID_HANDLE, {0, ERROR_INVALID_HANDLE}},
  };
  for (const auto& c : cases) {
    SetLastError(c.lastError);
    const Written got = writtenOrError(c.ok, c.n);
    EXPECT_EQ(got.units, c.wanted.units) << c.name;
    EXPECT_EQ(got.error, c.wanted.error) << c.name;
  }
}

}  // namespace
}  // namespace molv::platform::internal
