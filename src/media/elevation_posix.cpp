// The Linux build has no elevation: the writer is the same program started as a plain child, so
// the parent's protocol of result and cancel files runs as it does on Windows.
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"
#include "media/elevation.h"
#include "platform/process.h"

namespace molv::media {

namespace {

class plainChild final : public provisionElevatedChild {
 public:
  explicit plainChild(platform::Process process)
      : process_(std::move(process)), waiter_([this] {
          const int status = process_.Wait();
          const std::lock_guard lock(mutex_);
          status_ = status;
          ended_.notify_all();
        }) {}
  plainChild(const plainChild&) = delete;
  plainChild& operator=(const plainChild&) = delete;
  // The parent never stops the writer; it waits for its end.
  ~plainChild() override { waiter_.join(); }

  state Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, timeout, [this] { return status_.has_value(); }) ? state::exited
                                                                                  : state::running;
  }

  int ExitCode() override {
    const std::lock_guard lock(mutex_);
    if (!status_) throw Error("elevated writer still runs");
    return *status_;
  }

 private:
  platform::Process process_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> status_;
  std::thread waiter_;
};

class plainElevation final : public provisionElevation {
 public:
  bool Elevated() override { return false; }

  std::string Executable() override {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) == path.size()) {
      throw Error("cannot find the program's own file");
    }
    path.resize(static_cast<std::size_t>(n));
    return path;
  }

  std::unique_ptr<provisionElevatedChild> Launch(const std::string& executable,
                                                 const std::vector<std::string>& args) override {
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<plainChild>(platform::Process::Start(argv));
  }
};

}  // namespace

bool writerElevated() { return true; }

std::unique_ptr<provisionElevation> SystemProvisionElevation() {
  return std::make_unique<plainElevation>();
}

}  // namespace molv::media
