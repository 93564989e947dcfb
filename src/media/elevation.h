#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"

// Writing whole disks needs rights the operator's console does not have on Windows: the card is
// written by a second, elevated copy of the program, which reports through a private result file
// and stops on a cancel file.
namespace molv::media {

// Whether this process may write whole disks: an elevated token on Windows. The Linux build's
// simulated drives need no rights, so there it is always true.
bool writerElevated();

// The elevated copy of the program while it runs.
class provisionElevatedChild {
 public:
  enum class state { exited, running, other };
  virtual ~provisionElevatedChild() = default;
  // Waits at most timeout for the end; throws when the wait itself fails.
  virtual state Wait(std::chrono::milliseconds timeout) = 0;
  virtual int ExitCode() = 0;
};

// How this system starts the elevated writer: Windows through the "runas" verb (the UAC prompt);
// the Linux build starts the same program as a plain child, so the whole protocol runs there too.
class provisionElevation {
 public:
  virtual ~provisionElevation() = default;
  // Whether the card may be written in this process, without a child.
  virtual bool Elevated() = 0;
  virtual std::string Executable() = 0;
  virtual std::unique_ptr<provisionElevatedChild> Launch(const std::string& executable,
                                                         const std::vector<std::string>& args) = 0;
};

std::unique_ptr<provisionElevation> SystemProvisionElevation();

// Writes the image to the card of mediaFile: in process when already elevated, else through the
// elevated child, trusting only its result file checked against the card and the image.
json::Object authorizedProvisionFlash(const Context& ctx, provisionElevation& elevation,
                                      const std::string& image, const std::string& mediaFile,
                                      bool nonInteractive, std::ostream& progress);

}  // namespace molv::media
