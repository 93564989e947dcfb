#pragma once

#include <ostream>
#include <span>
#include <string>

#include "platform/file.h"

// molv ssh / shell: an interactive shell on one device over exactly one transport.
namespace molv::remoteclient {

// Runs the words after "ssh" or "shell" with the process's standard input and output; the parser's
// messages, the usage and the opening line go to err. Throws the command's error.
void ShellCommand(std::span<const std::string> words, platform::File::Native input,
                  platform::File::Native output, std::ostream& err);

}  // namespace molv::remoteclient
