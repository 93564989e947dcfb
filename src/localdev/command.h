#pragma once

#include <ostream>
#include <span>
#include <string>

// molv dev: local development on one device switched into local mode.
namespace molv::localdev {

// Runs the words after "dev": keygen, status or sync. Results go to out; the option parser's
// messages and usage to err. Throws the command's error.
void Command(std::span<const std::string> words, std::ostream& out, std::ostream& err);

}  // namespace molv::localdev
