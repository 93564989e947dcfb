#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "core/context.h"
#include "platform/cancellable_input.h"
#include "platform/internal/console_windows.h"
#include "platform/signals.h"
#include "testing/testing.h"

namespace molv::platform {
namespace {

using ::molv::testing::ErrorOf;

constexpr DWORD kLineMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;

// A console that gives its reads from a script: each step is a line that later reads take as far as
// their size goes, as a console in line mode does, or an action in place of a read.
class ScriptedConsole final : public internal::TestConsole {
 public:
  struct Step {
    Step(std::wstring line) : units(std::move(line)) {}
    // Runs in the read's place and gives its result, with got as the read left it.
    Step(std::function<BOOL(DWORD* got)> instead) : action(std::move(instead)) {}

    std::wstring units;
    std::function<BOOL(DWORD* got)> action;
  };

  explicit ScriptedConsole(std::deque<Step> steps, DWORD mode = kLineMode)
      : steps_(std::move(steps)), mode_(mode), previous_(internal::SetConsoleForTesting(this)) {}
  ~ScriptedConsole() override { internal::SetConsoleForTesting(previous_); }
  ScriptedConsole(const ScriptedConsole&) = delete;
  ScriptedConsole& operator=(const ScriptedConsole&) = delete;

  BOOL Read(wchar_t* units, DWORD size, DWORD* got) override {
    sizes.push_back(size);
    if (steps_.empty()) {
      ADD_FAILURE() << "a read past the script";
      *got = 0;
      return FALSE;
    }
    Step& step = steps_.front();
    if (step.action) {
      const auto action = std::move(step.action);
      steps_.pop_front();
      return action(got);
    }
    const DWORD n = std::min<DWORD>(size, static_cast<DWORD>(step.units.size()));
    std::memcpy(units, step.units.data(), n * sizeof(wchar_t));
    *got = n;
    step.units.erase(0, n);
    if (step.units.empty()) steps_.pop_front();
    return TRUE;
  }
  DWORD Mode() override { return mode_; }

  std::vector<DWORD> sizes;  // what each read asked for

 private:
  std::deque<Step> steps_;
  DWORD mode_;
  internal::TestConsole* previous_;
};

// Everything a reader gives with a buffer of size bytes, up to the end of the input.
std::string readAll(CancellableInput& input, std::size_t size) {
  std::string all;
  std::string buffer(size, '\0');
  for (;;) {
    const std::size_t n = input.Read(buffer);
    if (n == 0) return all;
    all.append(buffer, 0, n);
  }
}

// The standard input buffer reads 4,096 bytes at a time, 1,365 units: a Ctrl+Z that falls at the
// start of a read in the middle of a line is a character of that line.
TEST(ConsoleRead, CtrlZEndsTheInputOnlyAtTheStartOfALine) {
  const std::wstring full(1365, L'a');
  struct Case {
    const char* name;
    std::deque<ScriptedConsole::Step> steps;
    DWORD mode;
    std::string wanted;
  } cases[] = {
      {"at the start", {{L"\x1a\r\n"}}, kLineMode, ""},
      {"after a line", {{L"abc\r\n"}, {L"\x1a\r\n"}}, kLineMode, "abc\r\n"},
      {"at a read in the middle of a line",
       {{full + L"\032b\r\n"}, {L"\x1a\r\n"}},
       kLineMode,
       std::string(1365, 'a') + "\032b\r\n"},
      {"one unit earlier",
       {{full.substr(1) + L"\032b\r\n"}, {L"\x1a\r\n"}},
       kLineMode,
       std::string(1364, 'a') + "\032b\r\n"},
  };
  for (auto& c : cases) {
    ScriptedConsole console(std::move(c.steps), c.mode);
    CancellableInput input(File::Native{}, "console", ConsoleText::Characters);
    EXPECT_EQ(readAll(input, 4096), c.wanted) << c.name;
    ASSERT_FALSE(console.sizes.empty()) << c.name;
    EXPECT_EQ(console.sizes[0], 1365u) << c.name;
  }
}

// Without processed input (a shell's raw mode) Ctrl+Z is a key: the input goes on after it.
TEST(ConsoleRead, CtrlZIsAKeyWithoutProcessedInput) {
  ScriptedConsole console({{L"\x1a"}, {L"x"}, {[](DWORD*) {
                             SetLastError(ERROR_INVALID_HANDLE);
                             return FALSE;
                           }}},
                          ENABLE_VIRTUAL_TERMINAL_INPUT);
  CancellableInput input(File::Native{}, "console", ConsoleText::Characters);
  char buffer[16];
  ASSERT_EQ(input.Read(buffer), 1u);
  EXPECT_EQ(buffer[0], '\x1a');
  ASSERT_EQ(input.Read(buffer), 1u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_NE(ErrorOf([&] { input.Read(buffer); }), "(no error)");
}

// A read that gives no characters was cut short by an interrupt, never the end of the input: under
// an InterruptScope it cancels the command, whether or not the system calls the scope's handler
// too, and the read ends as the command's context does.
TEST(ConsoleRead, AReadOfNoCharactersIsAnInterrupt) {
  const auto zeroUnits = [](DWORD* got) {
    *got = 0;
    SetLastError(ERROR_OPERATION_ABORTED);
    return TRUE;
  };
  std::thread handler;
  const auto zeroUnitsAndTheHandler = [&handler](DWORD* got) {
    // The system calls the handlers on a thread of its own, before or after the read returns.
    handler = std::thread([] { internal::OnConsoleControl(CTRL_C_EVENT); });
    *got = 0;
    SetLastError(ERROR_OPERATION_ABORTED);
    return TRUE;
  };
  struct Case {
    const char* name;
    std::function<BOOL(DWORD*)> read;
  } cases[] = {{"no handler call", zeroUnits}, {"with the handler's call", zeroUnitsAndTheHandler}};
  for (const auto& c : cases) {
    ScriptedConsole console({{L"abc"}, {c.read}, {L"not read\r\n"}});
    Context ctx = Context::WithCancel(Context::Background());
    InterruptScope scope(ctx);
    CancellableInput input(File::Native{}, "console", ConsoleText::Characters);
    const auto woken = ctx.OnDone([&input] { input.Cancel(); });
    char buffer[16];
    ASSERT_EQ(input.Read(buffer), 3u) << c.name;
    EXPECT_EQ(ErrorOf([&] { input.Read(buffer); }), "read console: canceled") << c.name;
    EXPECT_TRUE(ctx.Done()) << c.name;
    EXPECT_EQ(console.sizes.size(), 2u) << c.name;
    if (handler.joinable()) handler.join();
  }
}

// Where no InterruptScope lives the interrupt ends the process at once, as Windows' own handling
// of Ctrl+C does, whether or not the system calls a handler (the scope's handler declines it).
TEST(ConsoleReadDeathTest, AnInterruptWithoutAScopeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool handler : {false, true}) {
    EXPECT_EXIT(
        {
          ScriptedConsole console({{[handler](DWORD* got) {
                                     if (handler && internal::OnConsoleControl(CTRL_C_EVENT)) {
                                       std::_Exit(3);
                                     }
                                     *got = 0;
                                     return TRUE;
                                   }},
                                   {L"more\r\n"}});
          CancellableInput input(File::Native{}, "console", ConsoleText::Characters);
          char buffer[16];
          input.Read(buffer);
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)),
        "")
        << (handler ? "with the handler's call" : "no handler call");
  }
}

// A read that CancelSynchronousIo ended leaves its count as it was: after Cancel it is the cancel,
// and from anyone else it read nothing, so the read goes on.
TEST(ConsoleRead, ACanceledReadIsNeitherTheEndNorAnInterrupt) {
  const auto leftAsItWas = [](DWORD*) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return TRUE;
  };
  {
    ScriptedConsole console({{leftAsItWas}, {L"abc\r\n"}, {L"\x1a\r\n"}});
    CancellableInput input(File::Native{}, "console", ConsoleText::Characters);
    EXPECT_EQ(readAll(input, 16), "abc\r\n");
  }
  {
    CancellableInput* reading = nullptr;
    ScriptedConsole console({{[&reading, leftAsItWas](DWORD* got) {
      reading->Cancel();
      return leftAsItWas(got);
    }}});
    CancellableInput input(File::Native{}, "console", ConsoleText::Characters);
    reading = &input;
    char buffer[16];
    EXPECT_EQ(ErrorOf([&] { input.Read(buffer); }), "read console: canceled");
  }
}

}  // namespace
}  // namespace molv::platform
