/*
 * Table-driven tests of UserConfigDir and UserCacheDir against their XDG variable and $HOME. The
 * suite is instantiated once per folder. Each case sets or unsets both variables through
 * ScopedEnv, calls the folder's lookup, and then checks either the returned path or the exact
 * error text.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "testing/testing.h"

namespace molv::platform {
namespace {

using ::molv::testing::ScopedEnv;

// One folder under test: the suffix of its test name, its XDG variable, the suffix added to $HOME
// and the function that resolves it.
struct Folder {
  const char* name;
  const char* variable;
  const char* fallback;
  std::function<std::string()> lookup;
};

class UserDirTest : public ::testing::TestWithParam<Folder> {};

TEST_P(UserDirTest, FollowsTheEnvironment) {
  const Folder& folder = GetParam();
  const std::string variable = folder.variable;
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string result;  // empty when an error is expected
    std::string error;
  };
  // An empty variable counts as unset, so the fourth and seventh cases behave like the unset ones;
  // a relative XDG value fails even when HOME is set.
  const Case cases[] = {
      {"/x/dir", "/home/u", "/x/dir", ""},
      {"/x/dir", std::nullopt, "/x/dir", ""},
      {std::nullopt, "/home/u", std::string("/home/u") + folder.fallback, ""},
      {"", "/home/u", std::string("/home/u") + folder.fallback, ""},
      {"relative/dir", "/home/u", "", "path in $" + variable + " is relative"},
      {std::nullopt, std::nullopt, "", "neither $" + variable + " nor $HOME are defined"},
      {"", "", "", "neither $" + variable + " nor $HOME are defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << variable << "=" << c.xdg.value_or("<unset>")
                                    << " HOME=" << c.home.value_or("<unset>"));
    ScopedEnv xdg(folder.variable, c.xdg);
    ScopedEnv home("HOME", c.home);
    if (c.error.empty()) {
      EXPECT_EQ(folder.lookup(), c.result);
    } else {
      try {
        folder.lookup();
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UserDirTest,
    ::testing::Values(Folder{"Config", "XDG_CONFIG_HOME", "/.config", UserConfigDir},
                      Folder{"Cache", "XDG_CACHE_HOME", "/.cache", UserCacheDir}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace molv::platform
