#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace molv::op {

// The built-in service origins, chosen when the program is built.
extern const std::string_view kDefaultManagementOrigin;
extern const std::string_view kDefaultBrowserOrigin;

// Runs one management command: the words after the program name. Results and the help text go to
// out; notices, prompts and the option parser's messages go to err. Throws the command's error.
void Command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace molv::op
