#pragma once

#include <ostream>
#include <span>
#include <string>

namespace molv {

// logs and proxy: one relay support session on the process's standard input and output. words
// begin with the command word.
void supportCommand(std::span<const std::string> words, std::ostream& out, std::ostream& err);

}  // namespace molv
