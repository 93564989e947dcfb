/*
 * Tests the prompt helpers against in-memory streams. Each check covers both the answer or error
 * returned and the exact text printed. Every case builds a fresh promptScript, so no input or
 * output carries over between cases. ErrorOf turns failures into text, and its "(no error)" result
 * lets a single expected string cover both answers and errors.
 */
#include "guided/questions.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/testing.h"

namespace molv::guided {
namespace {

using molv::testing::ErrorOf;

// The error that text throws when input ends. choose passes it through unchanged, so the text and
// choose cases share it.
constexpr const char* kEnded =
    "input ended; use --non-interactive with explicit choices for automation";

// A prompt record over a given input, keeping what it printed.
struct promptScript {
  // q holds pointers to this object's own in and out, so a promptScript must not be copied or
  // moved; a copy would still read the original's streams.
  explicit promptScript(const std::string& input, bool interactive = true) : in(input) {
    q = {&in, &out, interactive};
  }
  std::istringstream in;
  std::ostringstream out;
  provisionQuestions q;
};

struct textCase {
  std::string name;
  std::string input;
  std::string def;
  std::string want;  // the answer, or the error
  std::string prompt;
};

TEST(ProvisionQuestions, Text) {
  const std::vector<textCase> cases = {
      {"answer", "acme\n", "", "acme", "Team: "},
      {"blanks trimmed", "  acme \t\r\n", "", "acme", "Team: "},
      {"default taken", "\n", "unlimited", "unlimited", "Team [unlimited]: "},
      {"blank answer takes default", "   \n", "7", "7", "Team [7]: "},
      {"empty without default", "\n", "", "", "Team: "},
      {"end of input", "", "", kEnded, "Team: "},
      {"last line without line feed", "acme", "", kEnded, "Team: "},
  };
  for (const auto& c : cases) {
    promptScript s(c.input);
    std::string got;
    const std::string err = ErrorOf([&] { got = s.q.text("Team", c.def); });
    // On success the answer is compared, otherwise the error text, against the one want column.
    EXPECT_EQ(err == "(no error)" ? got : err, c.want) << c.name;
    // The prompt is printed in full even when the input then turns out to have ended.
    EXPECT_EQ(s.out.str(), c.prompt) << c.name;
  }
}

TEST(ProvisionQuestions, NonInteractiveRefusesPlainlyAndPrintsNothing) {
  promptScript s("acme\n", false);
  EXPECT_EQ(ErrorOf([&] { s.q.text("Team", ""); }), "Team is required in non-interactive mode");
  EXPECT_EQ(ErrorOf([&] { s.q.choose("Project", {"a"}, {"A"}, ""); }),
            "choose Project with a CLI flag in non-interactive mode");
  EXPECT_EQ(ErrorOf([&] { s.q.choose("Project", {}, {}, ""); }), "no Project is available");
  // None of the three refusals prints anything, not even the list header.
  EXPECT_EQ(s.out.str(), "");
}

TEST(ProvisionQuestions, ChooseAsksUntilANumberShownIsGiven) {
  // Traced: "0" is below 1, "3" is above the 2 values, "image" is not a number, and "2" is
  // accepted. That prints the prompt four times and the hint three times.
  promptScript s("0\n3\nimage\n2\n");
  EXPECT_EQ(s.q.choose("What should this setup do?",
                       {"flash", "image"},
                       {"Write an SD card now", "Save an image file for later"},
                       "image"),
            "image");
  // The default "image" is the second value, so the prompt offers [2].
  const std::string ask = "Selection [2]: ";
  const std::string again = "Enter one of the numbers shown.\n";
  EXPECT_EQ(s.out.str(),
            "What should this setup do?:\n"
            "  1. Write an SD card now\n"
            "  2. Save an image file for later\n" +
                ask + again + ask + again + ask + again + ask);
}

struct chooseCase {
  std::string name;
  std::vector<std::string> values;
  std::string def;
  std::string input;
  std::string want;
};

TEST(ProvisionQuestions, ChooseDefaults) {
  const std::vector<chooseCase> cases = {
      {"empty answer takes the default", {"flash", "image"}, "image", "\n", "image"},
      {"no default is the first", {"flash", "image"}, "", "\n", "flash"},
      {"default among equal values is the last", {"a", "b", "a"}, "a", "\n", "a"},
      {"number beats default", {"flash", "image"}, "image", "1\n", "flash"},
      {"end of input", {"flash", "image"}, "", "", kEnded},
  };
  for (const auto& c : cases) {
    promptScript s(c.input);
    std::string got;
    const std::string err = ErrorOf([&] { got = s.q.choose("Pick", c.values, c.values, c.def); });
    EXPECT_EQ(err == "(no error)" ? got : err, c.want) << c.name;
  }
  promptScript repeated("\n");
  repeated.q.choose("Pick", {"a", "b", "a"}, {"A", "B", "A2"}, "a");
  // Only the prompt's default number tells the last matching "a" apart from the first.
  EXPECT_NE(repeated.out.str().find("Selection [3]: "), std::string::npos);
}

TEST(ProvisionQuestions, ChooseFiltersLabels) {
  promptScript s("1\n");
  // The label passes through provisionDisplay, so the printed line differs from the given label
  // only where the filter replaces characters.
  s.q.choose("Project", {"p"}, {"Caf\xc3\xa9\tline\x1b[2J (p)"}, "");
  EXPECT_EQ(s.out.str(), "Project:\n  1. Caf\xc3\xa9?line?[2J (p)\nSelection [1]: ");
}

struct confirmCase {
  std::string name;
  std::string input;
  bool interactive;
  bool yes;
  std::string want;
};

TEST(ProvisionQuestions, Confirm) {
  constexpr const char* kRequired = "confirmation required; use --yes after reviewing all choices";
  constexpr const char* kCancelled = "provisioning cancelled; no media was written";
  const std::vector<confirmCase> cases = {
      {"yes", "yes\n", true, false, "(no error)"},
      {"yes with blanks", "  yes  \n", true, false, "(no error)"},
      {"capitals", "YES\n", true, false, kCancelled},
      {"first letter", "y\n", true, false, kCancelled},
      {"empty", "\n", true, false, kCancelled},
      {"yes without line feed", "yes", true, false, kRequired},
      {"non-interactive", "yes\n", false, false, kRequired},
      {"--yes asks nothing", "", false, true, "(no error)"},
  };
  for (const auto& c : cases) {
    promptScript s(c.input, c.interactive);
    EXPECT_EQ(ErrorOf([&] { s.q.confirm("\nProvisioning plan\n", c.yes); }), c.want) << c.name;
    // The summary is always printed, even before a non-interactive refusal. The prompt appears
    // only when the run is interactive and yes is not set.
    const std::string asked = c.yes || !c.interactive ? "" : "Continue? Type yes to confirm: ";
    EXPECT_EQ(s.out.str(), "\nProvisioning plan\n\n" + asked) << c.name;
  }
}

TEST(ProvisionDisplay, ReplacesControlsAndInvalidBytes) {
  // Both kinds of replacement appear in one string: control characters become "?" and the invalid
  // byte becomes the encoded replacement character.
  EXPECT_EQ(provisionDisplay("a\tb\x7f"
                             "c\xc2\x85"
                             "d\xc3\xa9\xff"),
            "a?b?c?d\xc3\xa9\xef\xbf\xbd");
}

}  // namespace
}  // namespace molv::guided
