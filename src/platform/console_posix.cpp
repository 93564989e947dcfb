#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace {

termios readMode(File::Native handle, const char* op) {
  termios mode{};
  if (tcgetattr(static_cast<int>(handle), &mode) != 0) throw CallError(op, errno);
  return mode;
}

void writeMode(File::Native handle, const termios& mode, const char* op) {
  if (tcsetattr(static_cast<int>(handle), TCSANOW, &mode) != 0) throw CallError(op, errno);
}

ConsoleRestore restoring(File::Native handle, const termios& previous) {
  return ConsoleRestore(
      [handle, previous] { tcsetattr(static_cast<int>(handle), TCSANOW, &previous); });
}

}  // namespace

bool IsConsole(File::Native handle) {
  termios mode{};
  return tcgetattr(static_cast<int>(handle), &mode) == 0;
}

ConsoleRestore RawConsoleInput(File::Native input) {
  const termios previous = readMode(input, "get console input mode");
  termios raw = previous;
  // The terminal's own line editing, echo and signal keys are the device's business now.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  writeMode(input, raw, "set console input mode");
  return restoring(input, previous);
}

ConsoleRestore ConsoleOutput(File::Native output) {
  const termios previous = readMode(output, "get console output mode");
  termios processed = previous;
  // The terminal itself interprets the sequences; what must go is the terminal driver's own
  // rewriting of line ends, since the device's terminal already wrote them as it wants them.
  processed.c_oflag |= OPOST;
  processed.c_oflag &= ~static_cast<tcflag_t>(ONLCR | OCRNL | ONOCR | ONLRET);
  writeMode(output, processed, "set console output mode");
  return restoring(output, previous);
}

std::optional<ConsoleSize> ConsoleWindowSize(File::Native output) {
  winsize size{};
  if (ioctl(static_cast<int>(output), TIOCGWINSZ, &size) != 0) return std::nullopt;
  if (size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return ConsoleSize{size.ws_col, size.ws_row};
}

File DuplicateFile(File::Native handle, std::string name) {
  const int fd = fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw CallError("duplicate handle", errno);
  return File(fd, std::move(name));
}

}  // namespace molv::platform
