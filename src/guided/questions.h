#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace molv::guided {

// How the guided run talks to the operator: the run's buffered line source, the writer prompts go
// to, and whether it may ask at all. Passed by value; the streams are borrowed.
struct provisionQuestions {
  std::istream* input = nullptr;
  std::ostream* output = nullptr;
  bool interactive = false;

  // One line's answer without the white space around it; an empty answer gives def.
  std::string text(std::string_view label, std::string_view def) const;
  // A numbered list of labels (each through the display filter); returns the chosen value.
  std::string choose(std::string_view label, const std::vector<std::string>& values,
                     const std::vector<std::string>& labels, std::string_view def) const;
  // Prints the summary and, unless yes, asks for a typed "yes".
  void confirm(std::string_view summary, bool yes) const;
};

// Outside text made safe to show: control characters become "?", invalid UTF-8 bytes U+FFFD.
std::string provisionDisplay(std::string_view text);

}  // namespace molv::guided
