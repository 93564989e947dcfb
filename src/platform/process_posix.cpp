#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "platform/internal/process_start.h"
#include "platform/os_error.h"
#include "platform/process.h"

extern char** environ;

namespace molv::platform {

struct Process::Impl {
  pid_t pid = 0;
  // Held while the process is signalled or collected, so that Kill never reaches a reused pid.
  std::mutex mu;
  bool collected = false;
};

namespace {

// posix_spawn's file actions and attributes, released whatever happens.
struct spawnActions {
  spawnActions() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~spawnActions() {
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  spawnActions(const spawnActions&) = delete;
  spawnActions& operator=(const spawnActions&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

int exitStatus(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw CallError("wait", errno);
  }
  return exitStatus(status);
}

// Both ends of a new pipe, closed on exec; the child gets its end through dup2.
struct pipeEnds {
  explicit pipeEnds(const std::string& name) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw CallError("pipe", errno);
    read = File(fds[0], name);
    write = File(fds[1], name);
  }
  File read;
  File write;
};

void spawnChild(const std::vector<std::string>& argv, spawnActions& spawn, pid_t& pid) {
  const std::string& program = argv.front();
  const auto check = [&program](int rc) {
    if (rc != 0) throw CallError("start " + program, rc);
  };
  std::vector<char*> words;
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  // Whatever molv holds open (listeners, connections, private files) stays out of the child,
  // also what a library opened without close-on-exec.
  check(::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3));
  // molv ignores these signals so that its writes fail instead; an ignored signal stays ignored
  // across exec, and a child such as ssh expects them at their defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  check(::posix_spawnattr_setsigdefault(&spawn.attributes, &defaults));
  check(::posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF));
  check(::posix_spawnp(
      &pid, program.c_str(), &spawn.actions, &spawn.attributes, words.data(), environ));
}

}  // namespace

Process Process::Start(const std::vector<std::string>& argv) {
  checkStartArguments(argv, EINVAL);
  spawnActions spawn;
  std::unique_ptr<Impl, ImplDeleter> impl(new Impl);
  spawnChild(argv, spawn, impl->pid);
  return Process(std::move(impl));
}

Process Process::Start(const std::vector<std::string>& argv, ChildPipes& pipes) {
  checkStartArguments(argv, EINVAL);
  const std::string& program = argv.front();
  pipeEnds input(program + " input");
  pipeEnds output(program + " output");
  spawnActions spawn;
  for (auto [fd, target] : {std::pair{input.read.NativeHandle(), STDIN_FILENO},
                            std::pair{output.write.NativeHandle(), STDOUT_FILENO}}) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&spawn.actions, static_cast<int>(fd), target);
        rc != 0) {
      throw CallError("start " + program, rc);
    }
  }
  std::unique_ptr<Impl, ImplDeleter> impl(new Impl);
  spawnChild(argv, spawn, impl->pid);
  Process process(std::move(impl));
  // The child's ends close here, so that each pipe ends when its last user closes it.
  pipes.Input = std::move(input.write);
  pipes.Output = std::move(output.read);
  return process;
}

void Process::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

int Process::Wait() {
  if (!impl_ || impl_->collected) throw Error("wait: process already collected");
  Impl& impl = *impl_;
  // Waiting without collecting leaves the pid taken until Kill can no longer signal it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl.pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) throw CallError("wait", errno);
  }
  const std::lock_guard lock(impl.mu);
  impl.collected = true;
  return waitFor(impl.pid);
}

void Process::Kill() {
  if (!impl_) return;
  const std::lock_guard lock(impl_->mu);
  if (!impl_->collected) ::kill(impl_->pid, SIGKILL);
}

void Process::Release() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  if (impl->collected) return;
  const pid_t pid = impl->pid;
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
