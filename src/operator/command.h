#pragma once

#include <ostream>
#include <span>
#include <string>

namespace molv::op {

// Runs one management command: the words after the program name. Results and the help text go to
// out; notices, prompts and the option parser's messages go to err. Throws the command's error.
void Command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The entry's own commands (ssh, shell, dev, logs, proxy, hardware, and version as the only word):
// true when the words name one of them, which then has run.
bool EntryCommand(std::span<const std::string> words, std::ostream& out, std::ostream& err);

}  // namespace molv::op
