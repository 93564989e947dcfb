/*
 * Exercises FlagSet through its public methods with GoogleTest. The tests cover every spelling of
 * option words and the stop rules, the accepted and refused boolean and integer texts, and the
 * messages and usage written on errors and on help. They also cover the usage listing and its
 * replacement, visiting, held values surviving a move, and refused definitions. Most cases build a
 * fresh set writing into an ostringstream so the output can be compared exactly. Fixture supplies
 * one option of every kind, and kUsage is the listing it must produce.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace molv::flags {
namespace {

using namespace std::chrono_literals;

// An enrollment-style count: "unlimited" or 1 to 1000.
class Allowance : public Value {
 public:
  void Set(std::string_view text) override {
    if (text == "unlimited") {
      n = -1;
      return;
    }
    int v = 0;
    for (char c : text) {
      // The v > 1000 test runs before each new digit, so v never grows past 10009 and cannot
      // overflow int. A longer text is refused on the digit after v first exceeds 1000.
      if (c < '0' || c > '9' || v > 1000) throw Error("count must be unlimited or 1-1000");
      v = v * 10 + (c - '0');
    }
    // Empty text and 0 are refused here. n is written only after every check passes, so a refused
    // text keeps the old count.
    if (text.empty() || v < 1 || v > 1000) throw Error("count must be unlimited or 1-1000");
    n = v;
  }
  std::string String() const override {
    // n starts at -1, so String returns "unlimited" at definition and the default is listed. A
    // count of 0 would give an empty text and hide it, though Set never stores 0.
    if (n == 0) return "";
    return n < 0 ? "unlimited" : std::to_string(n);
  }
  int n = -1;
};

// One set with every kind of option, bound to plain fields.
struct Options {
  std::string url;
  std::string name;
  bool yes = false;
  bool verbose = false;
  std::int64_t count = 0;
  std::int64_t ttl = 0;
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds wait{};
  // FlagSet keeps only a reference to this through Var, so it must outlive the set.
  Allowance allowance;
  // The Func option appends one entry per hook value given, in order.
  std::vector<std::string> hooks;
};

// A set named "molv" with one option of every kind, fresh for each case.
struct Fixture {
  Fixture() {
    set.String(&o.url, "url", "https://api.example", "Coordinator origin");
    set.String(&o.name, "name", "", "Display name");
    set.Bool(&o.yes, "yes", false, "Confirm");
    // A one-letter boolean with a true default, which lists as "-v\tVerbose (default true)".
    set.Bool(&o.verbose, "v", true, "Verbose");
    set.Int64(&o.count, "count", 0, "Devices");
    set.Int64(&o.ttl, "ttl", 60, "Lifetime");
    set.Duration(&o.timeout, "timeout", 0s, "Deadline");
    set.Duration(&o.wait, "wait", 90s, "Wait");
    // Var reads the Allowance's current text, "unlimited", as the default.
    set.Var(o.allowance, "allow", "Devices to provision");
    // The lambda captures this, so the Fixture must stay where it was built. The two-line usage
    // checks continuation indentation, and refusing "bad" tests Func errors.
    set.Func("hook", "Hook\nsecond line", [this](std::string_view v) {
      if (v == "bad") throw Error("hooks must not be bad");
      o.hooks.emplace_back(v);
    });
  }
  // Taking a vector by value lets callers pass brace lists; the vector converts to the span that
  // Parse expects.
  void Parse(std::vector<std::string> words) { set.Parse(words); }

  // o and out are declared before set, so they are built before set's constructor takes out and
  // are destroyed after set.
  Options o;
  std::ostringstream out;
  FlagSet set{"molv", out};
};

// The listing is sorted by name. count, hook, name, timeout and yes show no default because their
// default text equals the kind's zero text, while url's default is quoted.
const char kUsage[] =
    "Usage of molv:\n"
    "  -allow value\n"
    "    \tDevices to provision (default unlimited)\n"
    "  -count int\n"
    "    \tDevices\n"
    "  -hook value\n"
    "    \tHook\n"
    "    \tsecond line\n"
    "  -name string\n"
    "    \tDisplay name\n"
    "  -timeout duration\n"
    "    \tDeadline\n"
    "  -ttl int\n"
    "    \tLifetime (default 60)\n"
    "  -url string\n"
    "    \tCoordinator origin (default \"https://api.example\")\n"
    "  -v\tVerbose (default true)\n"
    "  -wait duration\n"
    "    \tWait (default 1m30s)\n"
    "  -yes\n"
    "    \tConfirm\n";

TEST(FlagsTest, DefaultsAreSetAtOnce) {
  Fixture f;
  // Bound variables hold their defaults right after definition, before any Parse.
  EXPECT_EQ(f.o.url, "https://api.example");
  EXPECT_EQ(f.o.ttl, 60);
  EXPECT_TRUE(f.o.verbose);
  EXPECT_EQ(f.o.wait, 90s);
  f.Parse({});
  EXPECT_EQ(f.o.url, "https://api.example");
  EXPECT_TRUE(f.set.Args().empty());
  // A successful parse writes nothing to the output.
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagsSyntaxTest, FormsAndStopRules) {
  struct Case {
    std::vector<std::string> words;
    std::string url;
    bool yes;
    std::vector<std::string> args;
  };
  // The cases cover the four option spellings, values containing '=' or empty, the last value
  // winning, and booleans not taking the next word. They also cover each stop rule: a plain word,
  // "--" consumed once, and "-" or an empty word kept.
  const Case cases[] = {
      {{"-url", "a"}, "a", false, {}},
      {{"--url", "a"}, "a", false, {}},
      {{"-url=a"}, "a", false, {}},
      {{"--url=a"}, "a", false, {}},
      {{"--url="}, "", false, {}},
      {{"--url=a=b"}, "a=b", false, {}},
      {{"--url", "--yes"}, "--yes", false, {}},    // the next word is the value, whatever it is
      {{"--url", "a", "-url=b"}, "b", false, {}},  // the last one wins
      {{"--yes"}, "", true, {}},
      {{"-yes", "--url", "a"}, "a", true, {}},
      {{"--yes=false"}, "", false, {}},
      {{"--yes", "false"}, "", true, {"false"}},  // a boolean takes no next word
      {{"list", "--yes"}, "", false, {"list", "--yes"}},
      {{"--yes", "list", "--url", "a"}, "", true, {"list", "--url", "a"}},
      {{"--", "--yes"}, "", false, {"--yes"}},
      {{"--yes", "--", "--", "a"}, "", true, {"--", "a"}},
      {{"-", "--yes"}, "", false, {"-", "--yes"}},
      {{"--yes", ""}, "", true, {""}},
  };
  // Each case gets its own set, so no value or given option leaks between cases.
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet set("test", out);
    auto& url = set.String("url", "", "Origin");
    auto& yes = set.Bool("yes", false, "Confirm");
    set.Parse(c.words);
    std::string joined;
    // Brackets make empty words visible in failure messages.
    for (const auto& w : c.words) joined += "[" + w + "]";
    EXPECT_EQ(url, c.url) << joined;
    EXPECT_EQ(yes, c.yes) << joined;
    EXPECT_EQ(set.Args(), c.args) << joined;
    EXPECT_EQ(out.str(), "") << joined;
  }
}

TEST(FlagsSyntaxTest, BooleanValues) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"1", true, true},      {"t", true, true},       {"T", true, true},
      {"TRUE", true, true},   {"true", true, true},    {"True", true, true},
      {"0", true, false},     {"f", true, false},      {"F", true, false},
      {"FALSE", true, false}, {"false", true, false},  {"False", true, false},
      {"tRUE", false, false}, {"yes", false, false},   {"", false, false},
      {"2", false, false},    {" true", false, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet set("test", out);
    // The default is the opposite of the expected value, so an accepted text must actually change
    // it.
    auto& yes = set.Bool("yes", !c.value, "Confirm");
    std::vector<std::string> words{"--yes=" + c.text};
    if (c.ok) {
      set.Parse(words);
      EXPECT_EQ(yes, c.value) << c.text;
    } else {
      // Refused texts include mixed case, an empty value after '=' and a leading space.
      EXPECT_THROW(set.Parse(words), ParseError) << c.text;
    }
  }
}

TEST(FlagsSyntaxTest, IntegerValues) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::int64_t value;
    std::string error;  // empty when the text is accepted
  };
  // Accepted cases cover signs, every prefix in both cases, leading-0 octal, underscores and both
  // 64-bit limits. Refused cases check which of the two reasons each error carries.
  const Case cases[] = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"-0x10", -16, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"-017", -15, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"abc", 0, "parse error"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet set("test", out);
    // No accepted case yields 42, so a parse that silently did nothing would show.
    auto& count = set.Int64("count", 42, "Count");
    // The value is passed as its own word, so texts that start with '-' or are empty are still
    // taken as the value.
    std::vector<std::string> words{"--count", c.text};
    if (c.error.empty()) {
      set.Parse(words);
      EXPECT_EQ(count, c.value) << c.text;
      continue;
    }
    try {
      set.Parse(words);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ParseError& e) {
      // The full ParseError text is compared, including the quoted value and the reason.
      EXPECT_EQ(e.what(), "invalid value \"" + c.text + "\" for option -count: " + c.error);
    }
  }
}

TEST(FlagsTest, EveryKindTakesItsValue) {
  Fixture f;
  // The words mix one and two dashes, '=' and separate words. "-0x10" is taken as count's value,
  // and "rest" ends the options.
  f.Parse({"--url=u", "-name", "n", "--yes", "-v=false", "--count", "-0x10", "--ttl=0", "--timeout",
           "1h30m", "-wait=0", "--allow", "25", "--hook", "a", "-hook=b", "rest"});
  EXPECT_EQ(f.o.url, "u");
  EXPECT_EQ(f.o.name, "n");
  EXPECT_TRUE(f.o.yes);
  EXPECT_FALSE(f.o.verbose);
  EXPECT_EQ(f.o.count, -16);
  EXPECT_EQ(f.o.ttl, 0);
  EXPECT_EQ(f.o.timeout, 90min);
  EXPECT_EQ(f.o.wait, 0s);
  EXPECT_EQ(f.o.allowance.n, 25);
  // Func is called once per occurrence, in command-line order.
  EXPECT_EQ(f.o.hooks, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.set.Args(), std::vector<std::string>{"rest"});
}

TEST(FlagsTest, ErrorsWriteTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The cases cover unknown names (case-sensitive, with or without '='), bad syntax, a missing
  // value at the end, and values refused by every kind, including the custom Value and Func
  // reasons. In the last case the name value containing a newline is accepted, and the tab in the
  // refused value appears escaped by text::Quote.
  const Case cases[] = {
      {{"--nope"}, "option provided but not defined: -nope"},
      {{"-nope=1"}, "option provided but not defined: -nope"},
      {{"--yes", "-Yes"}, "option provided but not defined: -Yes"},
      {{"---x"}, "bad option syntax: ---x"},
      {{"-=x"}, "bad option syntax: -=x"},
      {{"--=x"}, "bad option syntax: --=x"},
      {{"--url"}, "option needs an argument: -url"},
      {{"--yes", "-count"}, "option needs an argument: -count"},
      {{"--count", "abc"}, "invalid value \"abc\" for option -count: parse error"},
      {{"--ttl=1e3"}, "invalid value \"1e3\" for option -ttl: parse error"},
      {{"--count=9223372036854775808"},
       "invalid value \"9223372036854775808\" for option -count: value out of range"},
      {{"--yes=maybe"}, "invalid value \"maybe\" for option -yes: parse error"},
      {{"--yes="}, "invalid value \"\" for option -yes: parse error"},
      {{"--timeout", "5"}, "invalid value \"5\" for option -timeout: parse error"},
      {{"--wait=1d"}, "invalid value \"1d\" for option -wait: parse error"},
      {{"--allow", "0"},
       "invalid value \"0\" for option -allow: count must be unlimited or 1-1000"},
      {{"--hook=bad"}, "invalid value \"bad\" for option -hook: hooks must not be bad"},
      {{"--name", "a\nb", "--count", "x\ty"},
       "invalid value \"x\\ty\" for option -count: parse error"},
  };
  // A fresh Fixture per case keeps the output to one message followed by the full listing.
  for (const auto& c : cases) {
    Fixture f;
    try {
      f.Parse(c.words);
      ADD_FAILURE() << c.message << ": nothing thrown";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(f.out.str(), c.message + "\n" + kUsage);
    }
  }
}

TEST(FlagsTest, HelpPrintsTheUsageAndThrowsItsOwnError) {
  // Help wins even with a value after '=', and it stops parsing before the later unknown "--nope".
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"--help=false"}, {"--url", "x", "-h", "--nope"},
  };
  for (const auto& words : cases) {
    Fixture f;
    try {
      f.Parse(words);
      ADD_FAILURE() << words[0] << ": nothing thrown";
    } catch (const ParseError&) {
      // HelpRequested is not a ParseError, so reaching this handler is a failure.
      ADD_FAILURE() << words[0] << ": a parse error";
    } catch (const HelpRequested& e) {
      EXPECT_STREQ(e.what(), "help requested");
      // Help writes only the usage, with no message line.
      EXPECT_EQ(f.out.str(), kUsage);
    }
  }
  // After a stop word -h is just a word.
  Fixture f;
  f.Parse({"list", "-h"});
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"list", "-h"}));
}

TEST(FlagsTest, AnOptionNamedHelpIsAnOption) {
  std::ostringstream out;
  FlagSet set("ssh", out);
  auto& help = set.Bool("help", false, "Show help");
  // The defined help option takes the word as a boolean.
  set.Parse(std::vector<std::string>{"--help"});
  EXPECT_TRUE(help);
  // The same set is parsed again: "-h" is still undefined and asks for help.
  EXPECT_THROW(set.Parse(std::vector<std::string>{"-h"}), HelpRequested);
}

TEST(FlagsTest, UsageListing) {
  Fixture f;
  f.set.Usage();
  EXPECT_EQ(f.out.str(), kUsage);

  std::ostringstream out;
  FlagSet unnamed("", out);
  // A one-letter boolean with a false default lists on one line with no default.
  unnamed.Bool("x", false, "Extra");
  unnamed.String("s", "a \"b\"", "Text");
  unnamed.Usage();
  // An empty set name gives the bare "Usage:" header, and the quotes in the string default are
  // escaped inside the quoted default.
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -s string\n"
            "    \tText (default \"a \\\"b\\\"\")\n"
            "  -x\tExtra\n");
}

TEST(FlagsTest, ReplacedUsageIsWrittenOnErrors) {
  std::ostringstream out;
  FlagSet set("molv provision", out);
  set.String("output", "", "File");
  // The replacement writes its own header and calls PrintDefaults for the listing. It captures set
  // by reference, so it relies on set staying in place.
  set.SetUsage([&] {
    set.Output() << "Usage: molv provision [options]\n\nOptions:\n";
    set.PrintDefaults();
  });
  const std::string usage =
      "Usage: molv provision [options]\n\nOptions:\n  -output string\n    \tFile\n";
  EXPECT_THROW(set.Parse(std::vector<std::string>{"--bogus"}), ParseError);
  EXPECT_EQ(out.str(), "option provided but not defined: -bogus\n" + usage);
  // Clearing the stream lets the help output be checked alone.
  out.str("");
  EXPECT_THROW(set.Parse(std::vector<std::string>{"-help"}), HelpRequested);
  // On help the replacement is written with no message before it.
  EXPECT_EQ(out.str(), usage);
}

TEST(FlagsTest, VisitsGivenOptionsInNameOrder) {
  Fixture f;
  // url is given twice, and ttl comes after the stop word "rest".
  f.Parse({"--yes", "--url", "a", "--count=2", "--url=b", "--v=false", "rest", "--ttl=5"});
  std::vector<std::string> seen;
  f.set.Visit([&](const Option& option) { seen.push_back(option.Name() + "=" + option.Text()); });
  // Each given option appears once, in name order, with its current text.
  EXPECT_EQ(seen, (std::vector<std::string>{"count=2", "url=b", "v=false", "yes=true"}));
  EXPECT_TRUE(f.set.IsSet("v"));  // given, even with its default value
  EXPECT_TRUE(f.set.IsSet("url"));
  EXPECT_FALSE(f.set.IsSet("ttl"));  // only after the stop word
  EXPECT_FALSE(f.set.IsSet("name"));
  EXPECT_FALSE(f.set.IsSet("nope"));

  std::vector<std::string> all;
  f.set.VisitAll([&](const Option& option) {
    // DefaultText is the text captured at definition, so hook and name show empty text.
    all.push_back(option.Name() + ":" + option.DefaultText() + ":" + option.Usage());
  });
  EXPECT_EQ(all, (std::vector<std::string>{
                     "allow:unlimited:Devices to provision", "count:0:Devices",
                     "hook::Hook\nsecond line", "name::Display name", "timeout:0s:Deadline",
                     "ttl:60:Lifetime", "url:https://api.example:Coordinator origin",
                     "v:true:Verbose", "wait:1m30s:Wait", "yes:false:Confirm"}));
}

TEST(FlagsTest, HeldValuesLiveInTheSet) {
  std::ostringstream out;
  FlagSet set("devices list", out);
  auto& url = set.String("url", "https://x", "Origin");
  auto& json = set.Bool("json", false, "JSON");
  auto& count = set.Int64("count", 3, "Count");
  auto& timeout = set.Duration("timeout", 0s, "Deadline");
  EXPECT_EQ(url, "https://x");
  EXPECT_EQ(count, 3);
  // Moving the set leaves the held values where they are, so references taken before the move
  // still see the parsed values.
  FlagSet moved = std::move(set);
  moved.Parse(
      std::vector<std::string>{"--json", "--url", "https://y", "--count", "4", "--timeout", "5m"});
  EXPECT_EQ(url, "https://y");
  EXPECT_TRUE(json);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(timeout, 5min);
  EXPECT_TRUE(moved.IsSet("count"));
}

TEST(FlagsTest, DefiningANameTwiceIsAnError) {
  std::ostringstream out;
  FlagSet set("molv", out);
  set.String("url", "", "Origin");
  // A redefinition is refused even when it uses a different kind.
  EXPECT_THROW(set.Bool("url", false, "Again"), Error);
  // Names that start with '-' or contain '=' are refused at definition.
  EXPECT_THROW(set.String("-x", "", "Dash"), Error);
  EXPECT_THROW(set.String("a=b", "", "Equals"), Error);
}

}  // namespace
}  // namespace molv::flags
