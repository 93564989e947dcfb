#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/utf16_windows.h"
#include "testing/testing.h"

namespace molv::platform {
namespace {

namespace fs = std::filesystem;
using molv::testing::ErrorOf;
using molv::testing::ScopedEnv;
using molv::testing::TempDir;

// This test program: a copy of it, told to run no case, is a program that starts and ends well.
fs::path ownProgram() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), 32768);
  path.resize(n);
  return fs::path(path);
}

// Something named like a program that no system can start.
void plantJunk(const fs::path& path) {
  std::ofstream(path, std::ios::binary) << "MZ not a program";
}

class currentFolder {
 public:
  explicit currentFolder(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~currentFolder() { fs::current_path(old_); }
  currentFolder(const currentFolder&) = delete;
  currentFolder& operator=(const currentFolder&) = delete;

 private:
  fs::path old_;
};

// Only the absolute folders of PATH are searched for a bare name: never molv's own folder, the
// current folder, or a relative PATH entry that names it again.
TEST(ProcessStart, ABareNameIsLookedForOnlyInThePathsAbsoluteFolders) {
  struct lookupCase {
    std::string name;
    std::string program;     // as started
    std::string pathFolder;  // under the test's folder, holding the good copy; empty for none
    std::string path;        // PATH, with {} for that folder
    bool starts;
  } cases[] = {
      {"found in a PATH folder", "molv-probe", "bin", "{}", true},
      {"with its extension", "molv-probe.exe", "bin", "C:\\no-such-folder;{};", true},
      {"in a quoted folder with a space", "molv-probe", "program files", "\"{}\"", true},
      {"only the current folder has it", "molv-probe", "", ".;here", false},
  };
  for (const lookupCase& c : cases) {
    TempDir dir;
    const fs::path here = dir.Path() / "here";
    fs::create_directories(here);
    plantJunk(here / "molv-probe.exe");
    std::string path = c.path;
    if (!c.pathFolder.empty()) {
      const fs::path folder = dir.Path() / c.pathFolder;
      fs::create_directories(folder);
      fs::copy_file(ownProgram(), folder / "molv-probe.exe");
      path.replace(path.find("{}"), 2, folder.string());
    }
    const ScopedEnv pathVariable("PATH", path);
    const currentFolder cwd(here);
    // Both ways of starting a program, with molv's streams and with pipes (as ssh is started).
    for (const bool piped : {false, true}) {
      int status = -1;
      const std::string error = ErrorOf([&] {
        const std::vector<std::string> argv{c.program, "--gtest_filter=-*"};
        ChildPipes pipes;
        Process child = piped ? Process::Start(argv, pipes) : Process::Start(argv);
        if (piped) {
          pipes.Input = File();
          std::string output(4096, '\0');
          while (pipes.Output.Read(std::as_writable_bytes(std::span(output)))) {
          }
        }
        status = child.Wait();
      });
      if (c.starts) {
        EXPECT_EQ(error, "(no error)") << c.name << (piped ? ", piped" : "");
        EXPECT_EQ(status, 0) << c.name << (piped ? ", piped" : "");
      } else {
        EXPECT_EQ(error, CallError("start " + c.program, ERROR_FILE_NOT_FOUND).what())
            << c.name << (piped ? ", piped" : "");
      }
    }
  }
}

}  // namespace
}  // namespace molv::platform
