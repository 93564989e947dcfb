#pragma once

#include <ostream>
#include <span>
#include <string>

namespace molv {

// Runs the command that the words after the program name select, through the command table.
// Results and the help text go to out; notices, progress and the option parsers' messages go to
// err. Throws the command's error.
void Command(std::span<const std::string> words, std::ostream& out, std::ostream& err);

}  // namespace molv
