#include <windows.h>

#include <thread>

#include "core/error.h"
#include "platform/internal/process_start.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/utf16_windows.h"

namespace molv::platform {

struct Process::Impl {
  HANDLE process = nullptr;
  ~Impl() {
    if (process) CloseHandle(process);
  }
};

Process Process::Start(const std::vector<std::string>& argv) {
  checkStartArguments(argv, ERROR_INVALID_PARAMETER);
  const std::string& program = argv.front();
  std::wstring commandLine = Widen(CommandLine(argv));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // No handle of molv's is inherited: the child gets its own standard streams from the console.
  if (!CreateProcessW(nullptr,
                      commandLine.data(),
                      nullptr,
                      nullptr,
                      FALSE,
                      0,
                      nullptr,
                      nullptr,
                      &startup,
                      &info)) {
    throw CallError("start " + program, static_cast<int>(GetLastError()));
  }
  CloseHandle(info.hThread);
  std::unique_ptr<Impl, ImplDeleter> impl(new Impl);
  impl->process = info.hProcess;
  return Process(std::move(impl));
}

void Process::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

int Process::Wait() {
  if (!impl_) throw Error("wait: process already collected");
  auto impl = std::move(impl_);
  if (WaitForSingleObject(impl->process, INFINITE) != WAIT_OBJECT_0) {
    throw CallError("wait", static_cast<int>(GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl->process, &code)) {
    throw CallError("wait", static_cast<int>(GetLastError()));
  }
  return static_cast<int>(code);
}

void Process::Release() {
  if (!impl_) return;
  std::shared_ptr<Impl> impl(std::move(impl_));
  std::thread([impl] { WaitForSingleObject(impl->process, INFINITE); }).detach();
}

void NotInherited(std::uintptr_t handle) {
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0)) {
    throw CallError("SetHandleInformation", static_cast<int>(GetLastError()));
  }
}

}  // namespace molv::platform
