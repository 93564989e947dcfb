/*
 * Reads the operator's answers one line at a time from a borrowed input stream and writes prompts
 * to a borrowed output stream. text is the only place a line is read. choose builds a numbered
 * menu on top of text and loops until a number in range arrives. confirm wraps text so that only a
 * typed "yes" lets the run go on. Every refusal, whether non-interactive mode, an empty list,
 * ended input or a wrong answer, is thrown as Error.
 */
#include "guided/questions.h"

#include <fmt/format.h>

#include <charconv>

#include "core/error.h"
#include "core/text.h"

namespace molv::guided {
namespace {

// The six ASCII white-space characters. They are stripped only from the two ends of an answer,
// never from inside it.
constexpr std::string_view kBlank = " \t\n\v\f\r";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(kBlank);
  // An all-blank line gives an empty view, which text then replaces with the default.
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-blank character inclusive. For "  ab \r", first
  // is 2 and the last non-blank is 3, so the result is "ab".
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// 1 to count, or 0 for anything else.
std::size_t selection(std::string_view answer, std::size_t count) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), n);
  // The answer is already trimmed, so any leftover text makes end fall short and is refused. "2x"
  // gives 0, "0" gives 0 and "3" with count 2 gives 0. An overflowing number sets ec and also
  // gives 0.
  if (ec != std::errc{} || end != answer.data() + answer.size() || n < 1 || n > count) return 0;
  return n;
}

}  // namespace

std::string provisionDisplay(std::string_view text) { return text::DisplayFilter(text); }

std::string provisionQuestions::text(std::string_view label, std::string_view def) const {
  // The check comes before anything is printed, so a non-interactive run shows no prompt at all.
  if (!interactive) throw Error(fmt::format("{} is required in non-interactive mode", label));
  *output << label;
  if (!def.empty()) *output << " [" << def << "]";
  *output << ": " << std::flush;
  std::string line;
  // A last line without its line feed is as good as no line: the input ended mid-answer.
  if (!std::getline(*input, line) || input->eof()) {
    throw Error("input ended; use --non-interactive with explicit choices for automation");
  }
  const std::string_view answer = trimmed(line);
  // The default is returned exactly as given, untrimmed.
  return std::string(answer.empty() ? def : answer);
}

std::string provisionQuestions::choose(std::string_view label,
                                       const std::vector<std::string>& values,
                                       const std::vector<std::string>& labels,
                                       std::string_view def) const {
  // This check comes before the interactivity check, so an empty list reports "no ... is
  // available" even in non-interactive mode.
  if (values.empty()) throw Error(fmt::format("no {} is available", label));
  if (!interactive) {
    throw Error(fmt::format("choose {} with a CLI flag in non-interactive mode", label));
  }
  *output << label << ":\n";
  // The loop never breaks, so among equal values the last match sets the number. No match leaves
  // 1.
  std::size_t defaultNumber = 1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    *output << fmt::format("  {}. {}\n", i + 1, provisionDisplay(labels.at(i)));
    if (values[i] == def) defaultNumber = i + 1;
  }
  for (;;) {
    const std::string answer = text("Selection", std::to_string(defaultNumber));
    // A rejected answer reprints only the hint, not the list. Ended input leaves the loop through
    // text's throw.
    if (const std::size_t n = selection(answer, values.size())) return values[n - 1];
    *output << "Enter one of the numbers shown.\n";
  }
}

void provisionQuestions::confirm(std::string_view summary, bool yes) const {
  *output << summary << "\n";
  if (yes) return;
  std::string answer;
  try {
    answer = text("Continue? Type yes to confirm", "");
  } catch (const Error&) {
    // Any Error from text, whether non-interactive mode or ended input, becomes this one message.
    throw Error("confirmation required; use --yes after reviewing all choices");
  }
  // Only lowercase "yes" is accepted after trimming; "YES", "y" and an empty line all cancel.
  if (answer != "yes") throw Error("provisioning cancelled; no media was written");
}

}  // namespace molv::guided
