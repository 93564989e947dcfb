#pragma once

#include <string>
#include <utility>

namespace molv::platform {

// Removes a file that a step created unless the step commits it, so that a failure leaves no
// temporary or partial output behind. Declare it before the File that writes the path: the file
// must be closed before it can be removed on Windows.
class RemoveGuard {
 public:
  RemoveGuard() = default;
  explicit RemoveGuard(std::string path) : path_(std::move(path)), armed_(true) {}
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  ~RemoveGuard();

  // Starts guarding path (after the file has been created).
  void Arm(std::string path) {
    path_ = std::move(path);
    armed_ = true;
  }
  // The step succeeded: keep the file.
  void Commit() { armed_ = false; }
  // Removes the file now; failures are ignored, as the step's own error is the one to report.
  void RemoveNow();

 private:
  std::string path_;
  bool armed_ = false;
};

}  // namespace molv::platform
