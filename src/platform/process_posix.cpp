#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "core/error.h"
#include "platform/internal/process_start.h"
#include "platform/os_error.h"
#include "platform/process.h"

extern char** environ;

namespace molv::platform {

struct Process::Impl {
  pid_t pid = 0;
};

namespace {

// posix_spawn's file actions and attributes, released whatever happens.
struct spawnActions {
  spawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~spawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
  spawnActions(const spawnActions&) = delete;
  spawnActions& operator=(const spawnActions&) = delete;
  posix_spawn_file_actions_t actions;
};

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw CallError("wait", errno);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

Process Process::Start(const std::vector<std::string>& argv) {
  checkStartArguments(argv, EINVAL);
  const std::string& program = argv.front();
  std::vector<char*> words;
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);

  spawnActions spawn;
  // Whatever molv holds open (listeners, connections, private files) stays out of the child,
  // also what a library opened without close-on-exec.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3); rc != 0) {
    throw CallError("start " + program, rc);
  }
  std::unique_ptr<Impl, ImplDeleter> impl(new Impl);
  if (int rc = ::posix_spawnp(
          &impl->pid, program.c_str(), &spawn.actions, nullptr, words.data(), environ);
      rc != 0) {
    throw CallError("start " + program, rc);
  }
  return Process(std::move(impl));
}

void Process::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

int Process::Wait() {
  if (!impl_) throw Error("wait: process already collected");
  auto impl = std::move(impl_);
  return waitFor(impl->pid);
}

void Process::Release() {
  if (!impl_) return;
  pid_t pid = impl_->pid;
  impl_.reset();
  std::thread([pid] {
    try {
      waitFor(pid);
    } catch (const Error&) {
      // Nobody waits for this end: the child is gone either way.
    }
  }).detach();
}

void NotInherited(std::uintptr_t handle) {
  int fd = static_cast<int>(handle);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) throw CallError("fcntl", errno);
}

}  // namespace molv::platform
