/*
 * Parses command-line words into typed options kept in a FlagSet. Each option-defining method
 * wraps its storage in a Value subclass and hands it to define, which checks the name, records the
 * default text and stores the Option in the name-ordered options_ map. Parse calls parseOne once
 * per option word. parseOne looks the name up, takes the value text from after '=' or from the
 * next word, calls Value::Set, and records the option in given_. Every failure goes through fail,
 * which writes the message and the usage before throwing; the words after the options land in
 * args_.
 */
#include "core/flags.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/text.h"

namespace molv::flags {
namespace {

// These are the reasons attached to refused values; parseOne appends them after "invalid value ...
// for option -name: ".
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Only the twelve exact spellings listed are accepted, with no trimming or case folding, so "tRUE"
// or " true" fail. On failure out is left untouched, and the option keeps its previous value.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Setting the 0x20 bit turns an ASCII capital into its lower-case letter and leaves lower-case
// letters and digits unchanged.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A 0b, 0o or 0x prefix counts as a digit, so "0x_1F" passes. Only after 0x do the letters a to
  // f count as digits.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore at the start, after another underscore or after a non-digit fails, as in
      // "_1" and "1__0".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit directly after an underscore fails too.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", fails.
  return saw != '_';
}

enum class NumError { None, Syntax, Range };

// An unsigned integer in the base its prefix names: 0b, 0o, 0x, a leading 0 for octal, else
// decimal.
NumError parseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return NumError::Syntax;
  std::string_view whole = s;
  unsigned base = 10;
  // A prefix needs at least one more character after it. So "0x" alone falls to the leading-0
  // branch, where 'x' is then refused as an octal digit. A lone "0" leaves nothing to read and
  // yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // If n is at or above cutoff, multiplying it by base would overflow. For base 10, kMax / 10 is
  // 1844674407370955161, so cutoff is 1844674407370955162. At n = 1844674407370955161 the product
  // 18446744073709551610 still fits, and only adding a digit above 5 can wrap, which the next < n
  // test catches.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped here. Their placement is checked once on the whole text after all
    // digits are read.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10 through 35, and the base test then refuses them unless the base is 16
      // and the letter is a to f.
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumError::Syntax;
    }
    if (d >= base) return NumError::Syntax;
    // Errors are reported at the first offending character. A text that overflows before a later
    // bad character therefore reports a range error.
    if (n >= cutoff) return NumError::Range;
    n *= base;
    std::uint64_t next = n + d;
    if (next < n) return NumError::Range;
    n = next;
  }
  // The text is checked as given, prefix included, so the prefix can count as the digit before an
  // underscore.
  if (underscores && !underscoreOK(whole)) return NumError::Syntax;
  out = n;
  return NumError::None;
}

NumError parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return NumError::Syntax;
  bool negative = false;
  // Only one sign is stripped; a second one, as in "+-1", reaches parseUint and fails as a syntax
  // error.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  NumError err = parseUint(s, magnitude);
  if (err == NumError::Syntax) return err;
  // Positive values must stay below 2^63, but negative ones may reach it: 9223372036854775808 is
  // out of range, while -9223372036854775808 is INT64_MIN.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (err == NumError::Range || (!negative && magnitude >= kCutoff) ||
      (negative && magnitude > kCutoff)) {
    return NumError::Range;
  }
  // ~magnitude + 1 negates in unsigned arithmetic. For 2^63 it gives 2^63 again, which converts to
  // INT64_MIN because C++20 conversion to a signed type is modular.
  out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return NumError::None;
}

// The built-in kinds keep their value either in the caller's variable or in themselves.
template <typename T>
class Typed : public Value {
 public:
  // With a null target the value lives in own_, inside this object. FlagSet creates each one with
  // make_unique, so references returned by Get stay valid when the FlagSet is moved.
  explicit Typed(T* target) : target_(target != nullptr ? target : &own_) {}
  T& Get() { return *target_; }

 protected:
  T own_{};
  T* target_;
};

class StringValue : public Typed<std::string> {
 public:
  using Typed::Typed;
  void Set(std::string_view text) override { target_->assign(text); }
  std::string String() const override { return *target_; }
};

class BoolValue : public Typed<bool> {
 public:
  using Typed::Typed;
  void Set(std::string_view text) override {
    if (!parseBool(text, *target_)) throw Error(kParseError);
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
};

class Int64Value : public Typed<std::int64_t> {
 public:
  using Typed::Typed;
  // The target is written only when parsing succeeds; each NumError maps to one of the two
  // reasons.
  void Set(std::string_view text) override {
    std::int64_t v = 0;
    switch (parseInt(text, v)) {
      case NumError::None:
        *target_ = v;
        return;
      case NumError::Syntax:
        throw Error(kParseError);
      case NumError::Range:
        throw Error(kRangeError);
    }
  }
  std::string String() const override { return std::to_string(*target_); }
};

class DurationValue : public Typed<std::chrono::nanoseconds> {
 public:
  using Typed::Typed;
  void Set(std::string_view text) override {
    // Any molv::Error from ParseDuration is replaced by the plain parse-error reason; other
    // exceptions pass through to parseOne.
    try {
      *target_ = text::ParseDuration(text);
    } catch (const Error&) {
      throw Error(kParseError);
    }
  }
  std::string String() const override { return text::FormatDuration(*target_); }
};

// A caller's value, which the caller keeps.
class ValueRef : public Value {
 public:
  // This holds only a reference, so the caller's object must outlive the set.
  explicit ValueRef(Value& value) : value_(value) {}
  void Set(std::string_view text) override { value_.Set(text); }
  std::string String() const override { return value_.String(); }

 private:
  Value& value_;
};

class FuncValue : public Value {
 public:
  explicit FuncValue(std::function<void(std::string_view)> set) : set_(std::move(set)) {}
  void Set(std::string_view text) override { set_(text); }
  // The empty text matches the empty zero text given to define, so no default is listed.
  std::string String() const override { return ""; }

 private:
  std::function<void(std::string_view)> set_;
};

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(&output) {}

FlagSet::~FlagSet() = default;

Option& FlagSet::define(std::string name, std::string usage, std::unique_ptr<Value> value,
                        std::string typeWord, const std::string& zeroText) {
  // Names are checked before insertion, so a refused name leaves options_ unchanged.
  if (name.empty() || name[0] == '-') {
    throw Error(fmt::format("option {} begins with -", text::Quote(name)));
  }
  if (name.find('=') != std::string::npos) {
    throw Error(fmt::format("option {} contains =", text::Quote(name)));
  }
  // try_emplace copies name as the key, which is why name can be moved into the option afterwards.
  // A duplicate is refused whatever kind of option defined it first.
  auto [it, added] = options_.try_emplace(name);
  if (!added) throw Error(fmt::format("{} option redefined: {}", name_, name));
  Option& option = it->second;
  option.name_ = std::move(name);
  option.usage_ = std::move(usage);
  // The default text is captured from the value now, so every caller stores the default before
  // calling define.
  option.defaultText_ = value->String();
  // The default is listed only when its text differs from the kind's zero text. An int default of
  // 60 gives "60" and is shown; a bool default of false gives "false" and is hidden.
  option.showDefault_ = option.defaultText_ != zeroText;
  option.typeWord_ = std::move(typeWord);
  option.value_ = std::move(value);
  // The entry is returned so callers can set isBool_ or quoteDefault_ on it. The reference stays
  // valid because std::map nodes do not move.
  return option;
}

void FlagSet::String(std::string* target, std::string name, std::string defaultValue,
                     std::string usage) {
  auto value = std::make_unique<StringValue>(target);
  // The default goes into the caller's variable before define reads it back as the default text.
  value->Get() = std::move(defaultValue);
  define(std::move(name), std::move(usage), std::move(value), "string", "").quoteDefault_ = true;
}

std::string& FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  auto value = std::make_unique<StringValue>(nullptr);
  // The reference points into the value object, which keeps its address after the unique_ptr is
  // moved into the option.
  std::string& held = value->Get();
  held = std::move(defaultValue);
  define(std::move(name), std::move(usage), std::move(value), "string", "").quoteDefault_ = true;
  return held;
}

void FlagSet::Bool(bool* target, std::string name, bool defaultValue, std::string usage) {
  auto value = std::make_unique<BoolValue>(target);
  value->Get() = defaultValue;
  // Booleans get no type word and "false" as their zero text; isBool_ lets parseOne take them
  // without a following word.
  define(std::move(name), std::move(usage), std::move(value), "", "false").isBool_ = true;
}

bool& FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  auto value = std::make_unique<BoolValue>(nullptr);
  bool& held = value->Get();
  held = defaultValue;
  define(std::move(name), std::move(usage), std::move(value), "", "false").isBool_ = true;
  return held;
}

void FlagSet::Int64(std::int64_t* target, std::string name, std::int64_t defaultValue,
                    std::string usage) {
  auto value = std::make_unique<Int64Value>(target);
  value->Get() = defaultValue;
  define(std::move(name), std::move(usage), std::move(value), "int", "0");
}

std::int64_t& FlagSet::Int64(std::string name, std::int64_t defaultValue, std::string usage) {
  auto value = std::make_unique<Int64Value>(nullptr);
  std::int64_t& held = value->Get();
  held = defaultValue;
  define(std::move(name), std::move(usage), std::move(value), "int", "0");
  return held;
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds defaultValue, std::string usage) {
  auto value = std::make_unique<DurationValue>(target);
  value->Get() = defaultValue;
  define(std::move(name), std::move(usage), std::move(value), "duration", "0s");
}

std::chrono::nanoseconds& FlagSet::Duration(std::string name, std::chrono::nanoseconds defaultValue,
                                            std::string usage) {
  auto value = std::make_unique<DurationValue>(nullptr);
  std::chrono::nanoseconds& held = value->Get();
  held = defaultValue;
  define(std::move(name), std::move(usage), std::move(value), "duration", "0s");
  return held;
}

void FlagSet::Var(Value& value, std::string name, std::string usage) {
  define(std::move(name), std::move(usage), std::make_unique<ValueRef>(value), "value", "");
}

void FlagSet::Func(std::string name, std::string usage, std::function<void(std::string_view)> set) {
  define(std::move(name), std::move(usage), std::make_unique<FuncValue>(std::move(set)), "value",
         "");
}

// Each parseOne call consumes at most one option and its value. If parseOne throws, args_ keeps
// its previous contents; given_ is never cleared, so a second Parse adds to what the first
// recorded.
void FlagSet::Parse(std::span<const std::string> words) {
  std::size_t next = 0;
  while (parseOne(words, next)) {
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
}

bool FlagSet::parseOne(std::span<const std::string> words, std::size_t& next) {
  if (next >= words.size()) return false;
  const std::string& word = words[next];
  // Words shorter than two characters, such as "" and "-", and words not starting with '-' stop
  // parsing without being consumed, so they begin the left-over words.
  if (word.size() < 2 || word[0] != '-') return false;
  std::size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    // A bare "--" is consumed and ends parsing, so it does not appear among the left-over words.
    if (word.size() == 2) {
      ++next;
      return false;
    }
  }
  std::string_view name = std::string_view(word).substr(dashes);
  // After the dashes the name may not start with '-' or '=', so "---x", "-=x" and "--=x" are
  // syntax errors.
  if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad option syntax: " + word);
  ++next;

  bool hasValue = false;
  std::string_view value;
  // The value keeps everything after the first '=', so "--url=a=b" sets "a=b" and "--url=" sets an
  // empty text.
  if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }

  auto it = options_.find(name);
  if (it == options_.end()) {
    // Help is checked only for undefined names, so a defined help or h option takes precedence.
    // Any value after '=' is ignored, so "--help=false" still asks for help.
    if (name == "help" || name == "h") {
      Usage();
      throw HelpRequested();
    }
    fail(fmt::format("option provided but not defined: -{}", name));
  }
  Option& option = it->second;
  if (option.isBool_) {
    // A boolean never consumes the next word; "--yes false" leaves "false" as a left-over word.
    if (!hasValue) value = "true";
  } else if (!hasValue) {
    if (next >= words.size()) fail(fmt::format("option needs an argument: -{}", name));
    // The next word is taken whatever it looks like, even "--yes" or "-0x10".
    value = words[next++];
  }
  try {
    // Both catch branches end in fail, so a refused value keeps the option out of given_.
    option.value_->Set(value);
  } catch (const Error& e) {
    fail(fmt::format("invalid value {} for option -{}: {}", text::Quote(value), name, e.Text()));
  } catch (const std::exception& e) {
    fail(fmt::format("invalid value {} for option -{}: {}", text::Quote(value), name, e.what()));
  }
  // given_ is keyed by name, so an option given twice is recorded once.
  given_[option.name_] = &option;
  return true;
}

// The message is written before the usage, and the same message becomes the ParseError text.
void FlagSet::fail(std::string message) const {
  *output_ << message << '\n';
  Usage();
  throw ParseError(std::move(message));
}

bool FlagSet::IsSet(std::string_view name) const { return given_.find(name) != given_.end(); }

void FlagSet::Visit(const std::function<void(const Option&)>& fn) const {
  // given_ is a name-ordered map, so the order follows the names, not the command line.
  for (const auto& [name, option] : given_) fn(*option);
}

void FlagSet::VisitAll(const std::function<void(const Option&)>& fn) const {
  for (const auto& [name, option] : options_) fn(option);
}

void FlagSet::Usage() const {
  // A replacement writes everything itself; the header and listing are written only when none is
  // set.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, option] : options_) {
    // options_ iterates in std::less order, so the listing is sorted by name.
    std::string line = "  -" + name;
    if (!option.typeWord_.empty()) line += " " + option.typeWord_;
    // A one-letter boolean keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage text is followed by the same four spaces and a tab, so continued
    // lines line up.
    for (char c : option.usage_) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (option.showDefault_) {
      line += " (default ";
      // Only string options set quoteDefault_, so only their defaults go through text::Quote.
      line += option.quoteDefault_ ? text::Quote(option.defaultText_) : option.defaultText_;
      line += ")";
    }
    line += '\n';
    *output_ << line;
  }
}

}  // namespace molv::flags
