#pragma once

#include <ostream>
#include <span>
#include <string>

namespace molv::provision {

// Runs everything after the word "provision": words are the words after it. Results go to out;
// progress, notices and the option list to err. Throws the command's error.
void provisionCommand(std::span<const std::string> words, std::ostream& out, std::ostream& err);

}  // namespace molv::provision
