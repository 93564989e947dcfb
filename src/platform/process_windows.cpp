#include <windows.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/internal/process_start.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_args.h"
#include "platform/utf16_windows.h"

namespace molv::platform {

struct Process::Impl {
  HANDLE process = nullptr;
  // The handle stays open until the Impl goes, so Kill never reaches another process.
  std::mutex mu;
  bool collected = false;
  ~Impl() {
    if (process) CloseHandle(process);
  }
};

namespace {

int lastError() { return static_cast<int>(GetLastError()); }

// A handle that closes itself.
struct ownedHandle {
  HANDLE h = nullptr;
  ownedHandle() = default;
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE take() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
};

// A pipe whose child end is inheritable and whose own end is not.
void makePipe(const std::string& program, ownedHandle& read, ownedHandle& write, bool childReads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&read.h, &write.h, &inheritable, 0)) {
    throw CallError("start " + program, lastError());
  }
  HANDLE own = childReads ? write.h : read.h;
  if (!SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0)) {
    throw CallError("start " + program, lastError());
  }
}

bool separator(char c) { return c == '\\' || c == '/'; }

// A folder named from a drive's root or as a network share; anything else is relative to the
// current folder.
bool absoluteFolder(const std::string& folder) {
  if (folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
      folder[1] == ':' && separator(folder[2])) {
    return true;
  }
  return folder.size() >= 2 && separator(folder[0]) && separator(folder[1]);
}

bool regularFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program CreateProcessW is to run. Given a bare name, CreateProcessW itself would look in
// molv's own folder and in the current folder before the system's, so that a file of that name
// left there would be run instead; here a bare name is looked for only in the absolute folders of
// PATH, with ".exe" added when it has no extension, as CreateProcessW would add it. A name with a
// folder or a drive goes as it is (nullopt).
std::optional<std::wstring> programToRun(const std::string& program) {
  if (std::any_of(
          program.begin(), program.end(), [](char c) { return separator(c) || c == ':'; })) {
    return std::nullopt;
  }
  const std::string file = program.find('.') == std::string::npos ? program + ".exe" : program;
  const std::string path = Getenv("PATH").value_or("");
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t end = path.find(';', from);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(from, end - from);
    from = end + 1;
    std::erase(folder, '"');
    if (!absoluteFolder(folder)) continue;
    const std::string candidate = folder + (separator(folder.back()) ? "" : "\\") + file;
    if (regularFile(candidate)) return Widen(candidate);
  }
  throw CallError("start " + program, ERROR_FILE_NOT_FOUND);
}

std::unique_ptr<Process::Impl, Process::ImplDeleter> adopt(PROCESS_INFORMATION& info) {
  CloseHandle(info.hThread);
  std::unique_ptr<Process::Impl, Process::ImplDeleter> impl(new Process::Impl);
  impl->process = info.hProcess;
  return impl;
}

}  // namespace

Process Process::Start(const std::vector<std::string>& argv) {
  checkStartArguments(argv, ERROR_INVALID_PARAMETER);
  const std::string& program = argv.front();
  const std::optional<std::wstring> file = programToRun(program);
  std::wstring commandLine = Widen(CommandLine(argv));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // No handle of molv's is inherited: the child gets its own standard streams from the console.
  if (!CreateProcessW(file ? file->c_str() : nullptr,
                      commandLine.data(),
                      nullptr,
                      nullptr,
                      FALSE,
                      0,
                      nullptr,
                      nullptr,
                      &startup,
                      &info)) {
    throw CallError("start " + program, lastError());
  }
  return Process(adopt(info));
}

Process Process::Start(const std::vector<std::string>& argv, ChildPipes& pipes) {
  checkStartArguments(argv, ERROR_INVALID_PARAMETER);
  const std::string& program = argv.front();
  const std::optional<std::wstring> file = programToRun(program);
  std::wstring commandLine = Widen(CommandLine(argv));
  ownedHandle inRead, inWrite, outRead, outWrite, errCopy;
  makePipe(program, inRead, inWrite, true);
  makePipe(program, outRead, outWrite, false);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE &&
      !DuplicateHandle(GetCurrentProcess(),
                       err,
                       GetCurrentProcess(),
                       &errCopy.h,
                       0,
                       TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    throw CallError("start " + program, lastError());
  }

  // Only these three handles reach the child, whatever else is inheritable.
  std::vector<HANDLE> inherited{inRead.h, outWrite.h};
  if (errCopy.h) inherited.push_back(errCopy.h);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    throw CallError("start " + program, lastError());
  }
  struct listGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~listGuard() { DeleteProcThreadAttributeList(l); }
  } guard{list};
  if (!UpdateProcThreadAttribute(list,
                                 0,
                                 PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited.data(),
                                 inherited.size() * sizeof(HANDLE),
                                 nullptr,
                                 nullptr)) {
    throw CallError("start " + program, lastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inRead.h;
  startup.StartupInfo.hStdOutput = outWrite.h;
  startup.StartupInfo.hStdError = errCopy.h;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(file ? file->c_str() : nullptr,
                      commandLine.data(),
                      nullptr,
                      nullptr,
                      TRUE,
                      EXTENDED_STARTUPINFO_PRESENT,
                      nullptr,
                      nullptr,
                      &startup.StartupInfo,
                      &info)) {
    throw CallError("start " + program, lastError());
  }
  pipes.Input = File(reinterpret_cast<File::Native>(inWrite.take()), program + " input");
  pipes.Output = File(reinterpret_cast<File::Native>(outRead.take()), program + " output");
  return Process(adopt(info));
}

void Process::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

int Process::Wait() {
  if (!impl_ || impl_->collected) throw Error("wait: process already collected");
  Impl& impl = *impl_;
  if (WaitForSingleObject(impl.process, INFINITE) != WAIT_OBJECT_0) {
    throw CallError("wait", lastError());
  }
  const std::lock_guard lock(impl.mu);
  impl.collected = true;
  DWORD code = 0;
  if (!GetExitCodeProcess(impl.process, &code)) throw CallError("wait", lastError());
  return static_cast<int>(code);
}

void Process::Kill() {
  if (!impl_) return;
  const std::lock_guard lock(impl_->mu);
  if (!impl_->collected) TerminateProcess(impl_->process, 1);
}

void Process::Release() {
  if (!impl_ || impl_->collected) {
    impl_.reset();
    return;
  }
  std::shared_ptr<Impl> impl(std::move(impl_));
  std::thread([impl] { WaitForSingleObject(impl->process, INFINITE); }).detach();
}

void NotInherited(std::uintptr_t handle) {
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0)) {
    throw CallError("SetHandleInformation", lastError());
  }
}

}  // namespace molv::platform
