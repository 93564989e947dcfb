// Runs the parent side of the elevated writer for the black-box tests, with the given program as
// the child: elevated-writer-probe CHILD IMAGE MEDIA. Ctrl+C cancels the parent's context. Prints
// the confirmed result, or the failure and exits 1.
#include <iostream>

#include "core/error.h"
#include "media/elevation.h"
#include "operator/output.h"
#include "platform/signals.h"

namespace {

class probeElevation final : public molv::media::provisionElevation {
 public:
  explicit probeElevation(std::string child)
      : system_(molv::media::SystemProvisionElevation()), child_(std::move(child)) {}
  bool Elevated() override { return false; }
  std::string Executable() override { return child_; }
  std::unique_ptr<molv::media::provisionElevatedChild> Launch(
      const std::string& executable, const std::vector<std::string>& args) override {
    return system_->Launch(executable, args);
  }

 private:
  std::unique_ptr<molv::media::provisionElevation> system_;
  std::string child_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: elevated-writer-probe CHILD IMAGE MEDIA\n";
    return 2;
  }
  const molv::Context ctx = molv::Context::WithCancel(molv::Context::Background());
  const molv::platform::InterruptScope interrupt(ctx);
  try {
    probeElevation elevation(argv[1]);
    molv::op::Human(
        std::cout,
        molv::media::authorizedProvisionFlash(ctx, elevation, argv[2], argv[3], false, std::cerr));
  } catch (const molv::Error& e) {
    std::cerr << e.Text() << "\n";
    return 1;
  }
  return 0;
}
