#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// Command-line option sets. Options are written "-name value", "--name value" or "-name=value";
// a boolean stands alone for true or takes its value after "=". Parsing stops at the first word
// that is not an option or after "--"; the rest are the left-over words.
namespace molv::flags {

// A bad command line: an unknown option, a bad or missing value, bad syntax. The message and the
// usage have already been written to the set's output.
class ParseError : public Error {
 public:
  using Error::Error;
};

// -h, -help, --h or --help when the set defines no such option; the usage has been written.
// Callers decide whether asking for help is a success.
class HelpRequested : public Error {
 public:
  HelpRequested() : Error("help requested") {}
};

// A custom option type. Set throws molv::Error with the reason when the text is not acceptable;
// String gives the current value as it is shown for the default in the usage listing (an empty
// text shows no default).
class Value {
 public:
  virtual ~Value() = default;
  virtual void Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
};

// One defined option, as visiting shows it.
class Option {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Usage() const { return usage_; }
  // The value's text when it was defined.
  const std::string& DefaultText() const { return defaultText_; }
  // The value's text now.
  std::string Text() const { return value_->String(); }

 private:
  friend class FlagSet;
  std::string name_;
  std::string usage_;
  std::string defaultText_;
  std::string typeWord_;
  bool isBool_ = false;
  bool quoteDefault_ = false;
  bool showDefault_ = false;
  std::unique_ptr<Value> value_;
};

class FlagSet {
 public:
  // The name appears in the usage ("Usage of NAME:"); usage and parser messages go to output.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;
  ~FlagSet();

  // Each kind of option comes in two forms: bound to a caller's variable, which is set to the
  // default at once, or held by the set, whose value lives as long as the set.
  void String(std::string* target, std::string name, std::string defaultValue, std::string usage);
  std::string& String(std::string name, std::string defaultValue, std::string usage);
  void Bool(bool* target, std::string name, bool defaultValue, std::string usage);
  bool& Bool(std::string name, bool defaultValue, std::string usage);
  // Integers with an optional sign and the prefixes 0x, 0o, 0b or a leading 0 for octal.
  void Int64(std::int64_t* target, std::string name, std::int64_t defaultValue, std::string usage);
  std::int64_t& Int64(std::string name, std::int64_t defaultValue, std::string usage);
  // Durations as text::ParseDuration reads them ("90s", "1h30m").
  void Duration(std::chrono::nanoseconds* target, std::string name,
                std::chrono::nanoseconds defaultValue, std::string usage);
  std::chrono::nanoseconds& Duration(std::string name, std::chrono::nanoseconds defaultValue,
                                     std::string usage);
  // A caller's own type; it must outlive the set. Its text at this call is the default.
  void Var(Value& value, std::string name, std::string usage);
  // Calls set with each value given; set throws molv::Error to refuse it. No default is shown.
  void Func(std::string name, std::string usage, std::function<void(std::string_view)> set);

  // Parses the words (the program or command words already removed). Throws ParseError or
  // HelpRequested after writing to the output.
  void Parse(std::span<const std::string> words);
  // The words after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Whether the option was given on the command line.
  bool IsSet(std::string_view name) const;
  // Calls fn for each option given on the command line, in name order.
  void Visit(const std::function<void(const Option&)>& fn) const;
  // Calls fn for every defined option, in name order.
  void VisitAll(const std::function<void(const Option&)>& fn) const;

  const std::string& Name() const { return name_; }
  std::ostream& Output() const { return *output_; }
  // Replaces the usage text written on errors and help requests; a replacement that wants the
  // option listing calls PrintDefaults.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Writes the usage: the replacement, or "Usage of NAME:" and the option listing.
  void Usage() const;
  // Writes the listing of every option: "  -name TYPE", then the usage text on the next line after
  // four spaces and a tab, with " (default X)" when the default is not the type's zero value.
  void PrintDefaults() const;

 private:
  Option& define(std::string name, std::string usage, std::unique_ptr<Value> value,
                 std::string typeWord, const std::string& zeroText);
  [[noreturn]] void fail(std::string message) const;
  bool parseOne(std::span<const std::string> words, std::size_t& next);

  std::string name_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::map<std::string, Option, std::less<>> options_;
  std::map<std::string, const Option*, std::less<>> given_;
  std::vector<std::string> args_;
};

}  // namespace molv::flags
