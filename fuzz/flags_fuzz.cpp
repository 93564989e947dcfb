// Feeds option sets with words split at NUL bytes: every failure must be a ParseError or
// HelpRequested, and the left-over words must be the tail of the input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags.h"

namespace {

// A custom option value that accepts exactly "a" or "b", starting at "a", so Var is exercised with
// a value that can refuse text.
class Choice : public molv::flags::Value {
 public:
  // Any other text throws molv::Error and leaves the old value in place.
  void Set(std::string_view text) override {
    if (text != "a" && text != "b") throw molv::Error("choose a or b");
    value_ = text;
  }
  std::string String() const override { return value_; }

 private:
  std::string value_ = "a";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Splits at each NUL. "x\0y" gives ["x","y"] and "\0x" gives ["","x"], but "x\0" gives only
  // ["x"] because the loop stops once the input is empty.
  while (!input.empty()) {
    std::size_t end = input.find('\0');
    words.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  std::ostringstream out;
  // Usage and help text go to this stream, not to the terminal.
  molv::flags::FlagSet set("fuzz", out);
  set.String("url", "https://x", "Origin");
  set.Bool("yes", false, "Confirm");
  set.Bool("v", true, "Verbose");
  set.Int64("count", 0, "Count");
  set.Duration("timeout", std::chrono::seconds{0}, "Deadline");
  Choice choice;
  set.Var(choice, "choice", "Choice");
  set.Func("hook", "Hook", [](std::string_view v) {
    if (v.empty()) throw molv::Error("empty hook");
  });
  // Only ParseError and HelpRequested are caught. Any other exception, including a raw molv::Error
  // from Choice or the hook, escapes and is reported as a crash.
  try {
    set.Parse(words);
  } catch (const molv::flags::ParseError&) {
    return 0;
  } catch (const molv::flags::HelpRequested&) {
    return 0;
  }
  const auto& args = set.Args();
  // The left-over words must be the input's tail. For words ["-yes","x","y"], Args ["x","y"]
  // matches the last two.
  if (args.size() > words.size()) std::abort();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != words[words.size() - args.size() + i]) std::abort();
  }
  // Rendering every option's text after a successful parse exercises the text path on whatever
  // values were set.
  set.Visit([](const molv::flags::Option& option) { (void)option.Text(); });
  return 0;
}
