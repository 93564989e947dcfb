#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "operator/login.h"
#include "platform/utf16_windows.h"

namespace molv::op {
namespace {

// The sign-in URL goes to the system's own rundll32, named by its whole path, so that no program
// of that name in molv's folder or the current one is started instead.
TEST(BrowserCommand, IsTheSystemFoldersRundll32ByItsWholePath) {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string system = platform::Narrow(std::wstring_view(folder, n));
  const std::string url = "https://app.molvex.example/cli-login?state=x&team=acme";
  const std::vector<std::string> command = browserCommand(url);
  EXPECT_EQ(
      command,
      (std::vector<std::string>{system + "\\rundll32.exe", "url.dll,FileProtocolHandler", url}));
  EXPECT_TRUE(std::filesystem::is_regular_file(platform::Widen(command.front())));
}

}  // namespace
}  // namespace molv::op
