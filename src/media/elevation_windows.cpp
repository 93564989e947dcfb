/*
 * Starts a program with Windows Administrator rights through the UAC prompt and lets the caller
 * wait on it. SystemProvisionElevation hands out a uacElevation: Executable gives this process's
 * own path, and Launch passes an executable and its arguments to launchProvisionUAC. The returned
 * process handle is owned by an elevatedChild, which waits on it, reads its exit code and closes
 * it on destruction. Elevated reports the current token's elevation flag through writerElevated.
 */
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdio>

#include "core/error.h"
#include "media/elevation.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/utf16_windows.h"

namespace molv::media {

namespace {

class elevatedChild final : public provisionElevatedChild {
 public:
  explicit elevatedChild(HANDLE process) : process_(process) {}
  // Copying is deleted because the destructor closes the handle, and two copies would close it
  // twice.
  elevatedChild(const elevatedChild&) = delete;
  elevatedChild& operator=(const elevatedChild&) = delete;
  ~elevatedChild() override { CloseHandle(process_); }

  state Wait(std::chrono::milliseconds timeout) override {
    // A process handle is signalled once the process ends. Any result other than a timeout or that
    // signal becomes state::other.
    const DWORD r = WaitForSingleObject(process_, static_cast<DWORD>(timeout.count()));
    if (r == WAIT_FAILED) {
      throw platform::CallError("WaitForSingleObject", static_cast<int>(GetLastError()));
    }
    if (r == WAIT_TIMEOUT) return state::running;
    return r == WAIT_OBJECT_0 ? state::exited : state::other;
  }

  int ExitCode() override {
    DWORD code = 0;
    // Call this only after Wait reports exited, because a live process gives STILL_ACTIVE as its
    // code.
    if (!GetExitCodeProcess(process_, &code)) {
      throw platform::CallError("GetExitCodeProcess", static_cast<int>(GetLastError()));
    }
    return static_cast<int>(code);
  }

 private:
  HANDLE process_;
};

// The UAC prompt: ShellExecuteExW with the "runas" verb, COM initialised on this thread around it.
HANDLE launchProvisionUAC(const std::string& executable, const std::vector<std::string>& args) {
  // S_FALSE means COM was already initialised on this thread, and it still needs the matching
  // CoUninitialize. Both results therefore go on, while an apartment mode that clashes with one
  // already set fails.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (init != S_OK && init != S_FALSE) {
    char text[64];
    std::snprintf(text,
                  sizeof text,
                  "cannot initialize Windows elevation: HRESULT 0x%lx",
                  static_cast<unsigned long>(init));
    throw Error(text);
  }
  struct uninitializer {
    ~uninitializer() { CoUninitialize(); }
  } uninit;
  const std::wstring file = platform::Widen(executable);
  const std::wstring parameters = platform::Widen(platform::CommandLine(args));
  // Keeps everything up to and including the last slash or backslash, so C:\tools\molv.exe gives
  // C:\tools\. With no separator, npos + 1 wraps to 0 and the directory is empty.
  std::string folder = executable.substr(0, executable.find_last_of("\\/") + 1);
  const std::wstring directory = platform::Widen(folder);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS returns the child's handle in hProcess. NOASYNC makes the call finish before
  // COM is uninitialised when this function leaves.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    // Every failure, a declined prompt included, ends in the one approval message. The CallError
    // is thrown and caught so that it is the exception in flight when Wrap runs.
    try {
      throw platform::CallError("ShellExecuteExW", static_cast<int>(GetLastError()));
    } catch (const Error&) {
      throw Wrap("Windows Administrator approval was not granted");
    }
  }
  // A successful call can still come back without a process handle, and the caller needs one to
  // wait on.
  if (info.hProcess == nullptr) throw Error("Windows did not return the elevated writer process");
  return info.hProcess;
}

class uacElevation final : public provisionElevation {
 public:
  bool Elevated() override { return writerElevated(); }

  std::string Executable() override {
    std::wstring path(32768, L'\0');
    // 32768 wide characters is the longest Windows path. A return equal to the size means the path
    // was cut, so it is refused like a failure.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), 32768);
    if (n == 0 || n >= 32768) {
      throw platform::CallError("GetModuleFileNameW", static_cast<int>(GetLastError()));
    }
    return platform::Narrow(std::wstring_view(path.data(), n));
  }

  std::unique_ptr<provisionElevatedChild> Launch(const std::string& executable,
                                                 const std::vector<std::string>& args) override {
    return std::make_unique<elevatedChild>(launchProvisionUAC(executable, args));
  }
};

}  // namespace

bool writerElevated() {
  HANDLE token = nullptr;
  // Without a readable token the process counts as not elevated, and nothing is thrown.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

std::unique_ptr<provisionElevation> SystemProvisionElevation() {
  return std::make_unique<uacElevation>();
}

}  // namespace molv::media
