/*
 * Implements the Reader declared in json.h, plus Parse, Valid and Compact. The constructor first
 * checks the syntax of the whole first value with scanValue, which uses an explicit stack, then
 * narrows limit_ to that value's end, so later reads can only fail with decoding errors or on
 * misuse. Each read starts at valueStart, moves pos_ past its token and clears expectValue_
 * through take. BeginObject/BeginArray push onto frames_, and NextMember/NextElement reopen
 * expectValue_ for the next value. path_, filled by the header's PathGuard, names the member in
 * error texts.
 */
#include "core/json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/ascii.h"
#include "core/text.h"

namespace molv::json {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHexDigits[] = "0123456789abcdef";
// Longest number literal quoted in full in an error text.
constexpr std::size_t kQuotedNumber = 40;

// Only the four JSON white-space bytes are skipped, so a form feed or any other byte between
// tokens is a syntax error.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool startsNumber(char c) { return c == '-' || ascii::IsDigit(c); }

// Text from the input shown in an error: control characters, quotes and backslashes escaped so
// that a hostile name cannot disturb the terminal.
void appendForError(std::string& out, std::string_view s) {
  // Each control byte becomes a four-character escape; for example a newline (0x0A) inside a name
  // shows as \x0a, and a quote shows as \".
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
}

// Printable ASCII is shown between single quotes; any other byte is shown as two hex digits, so
// 0xC3 shows as '\xc3'.
std::string describeChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  std::string s = "'";
  if (c >= 0x20 && c < 0x7F) {
    s += ch;
  } else {
    s += "\\x";
    s += kHexDigits[c >> 4];
    s += kHexDigits[c & 0xF];
  }
  s += '\'';
  return s;
}

std::string quotedNumber(std::string_view literal) {
  // Literals longer than kQuotedNumber (40) bytes keep their first 40 bytes and get "..."
  // appended.
  if (literal.size() <= kQuotedNumber) return std::string(literal);
  return std::string(literal.substr(0, kQuotedNumber)) + "...";
}

// A valid number literal as a double. Values too small for a double become zero; false when the
// value is too large.
bool parseDouble(std::string_view literal, double& out) {
  // Only literals that already passed scanNumber reach this function, so the fallback below can
  // walk the digits without re-checking the grammar.
  const char* begin = literal.data();
  const char* end = begin + literal.size();
  auto res = std::from_chars(begin, end, out);
  if (res.ec == std::errc()) return true;
  // Out of range: find the decimal magnitude of the first significant digit to tell an
  // underflow from an overflow.
  bool negative = *begin == '-';
  const char* p = begin + (negative ? 1 : 0);
  long long magnitude = 0;
  bool seen = false;
  long long intDigits = 0;
  for (; p < end && ascii::IsDigit(*p); ++p, ++intDigits) {
    if (!seen && *p != '0') {
      seen = true;
      magnitude = -intDigits;
    }
  }
  // Example: for "123e400" the first digit '1' sits before two more integer digits, so magnitude =
  // 0 + 3 - 1 = 2, and 2 + 400 is not below zero, so the value overflows.
  if (seen) magnitude += intDigits - 1;
  if (p < end && *p == '.') {
    long long place = 0;
    for (++p; p < end && ascii::IsDigit(*p); ++p) {
      // Example: in "0.00012e-400" the first nonzero digit is in the fourth decimal place, so
      // magnitude = -4, and -4 + -400 < 0 counts as an underflow.
      --place;
      if (!seen && *p != '0') {
        seen = true;
        magnitude = place;
      }
    }
  }
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negExp = false;
    if (*p == '+' || *p == '-') negExp = *p++ == '-';
    for (; p < end; ++p) {
      // The exponent stops growing once it reaches 1e9, so a very long exponent cannot overflow a
      // long long; the remaining digits are still stepped over.
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negExp) exponent = -exponent;
  }
  // An out-of-range value whose first significant digit lies below 10^0 is too small to represent,
  // so it becomes a zero with the literal's sign; at 10^0 or above it is too large.
  if (!seen || magnitude + exponent < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

}  // namespace

TrailingDataError::TrailingDataError(std::size_t offset)
    : Error("json: trailing data at offset " + std::to_string(offset)), offset_(offset) {}

// ---- Reader: scanning ----

Reader::Reader(std::string_view text, DecodeOptions options)
    : text_(text), options_(options), limit_(text.size()) {
  std::size_t start = skipSpace(0);
  std::size_t end = scanValue(start, 0);
  // In strict mode trailing data is left for Finish, which raises a TrailingDataError after
  // decoding; with firstValue it is never looked at.
  if (!options_.strict && !options_.firstValue) {
    std::size_t rest = skipSpace(end);
    if (rest < text_.size()) {
      throw SyntaxError("invalid JSON: invalid character " + describeChar(text_[rest]) +
                            " after the value at offset " + std::to_string(rest),
                        rest);
    }
  }
  pos_ = start;
  // From here on every scan stops at the end of the first value, even when more text follows it.
  limit_ = end;
}

std::size_t Reader::skipSpace(std::size_t p) const {
  while (p < limit_ && isSpace(text_[p])) ++p;
  return p;
}

void Reader::syntaxError(std::size_t p) const {
  // An offset at or past limit_ is reported as the end of input rather than as a character.
  if (p >= limit_) throw SyntaxError("invalid JSON: unexpected end of input", p);
  throw SyntaxError("invalid JSON: invalid character " + describeChar(text_[p]) + " at offset " +
                        std::to_string(p),
                    p);
}

void Reader::depthError(std::size_t p) const {
  throw SyntaxError("json: nesting exceeds " + std::to_string(kMaxDepth) + " levels", p);
}

std::size_t Reader::scanLiteral(std::size_t p, std::string_view word) const {
  for (std::size_t i = 0; i < word.size(); ++i) {
    // The reported offset is that of the first byte that differs, so "nul" at the end of input is
    // an unexpected end.
    if (p + i >= limit_ || text_[p + i] != word[i]) syntaxError(p + i);
  }
  return p + word.size();
}

// Follows the JSON grammar: a single leading 0 ends the integer part, so in "-01" only "-0" is
// scanned and the '1' then fails as an invalid character after the value.
std::size_t Reader::scanNumber(std::size_t p) const {
  auto digit = [&](std::size_t q) { return q < limit_ && ascii::IsDigit(text_[q]); };
  if (p < limit_ && text_[p] == '-') ++p;
  if (!digit(p)) syntaxError(p);
  if (text_[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  if (p < limit_ && text_[p] == '.') {
    ++p;
    if (!digit(p)) syntaxError(p);
    while (digit(p)) ++p;
  }
  if (p < limit_ && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < limit_ && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digit(p)) syntaxError(p);
    while (digit(p)) ++p;
  }
  return p;
}

std::size_t Reader::scanString(std::size_t p, std::string* out) const {
  const char* s = text_.data();
  // run marks the start of plain bytes not yet copied; flush appends them in one piece before each
  // escape, replacement and the closing quote. With out null the string is only checked.
  std::size_t run = ++p;
  auto flush = [&](std::size_t upto) {
    if (out != nullptr) out->append(s + run, upto - run);
  };
  auto hex4 = [&](std::size_t q) {
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int h = q + i < limit_ ? ascii::HexDigitValue(s[q + i]) : -1;
      if (h < 0) syntaxError(q + i);
      u = (u << 4) | static_cast<std::uint32_t>(h);
    }
    return u;
  };
  while (true) {
    if (p >= limit_) syntaxError(p);
    auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      flush(p);
      return p + 1;
    }
    if (c == '\\') {
      flush(p);
      if (p + 1 >= limit_) syntaxError(p + 1);
      char e = s[p + 1];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          syntaxError(p + 1);
      }
      if (e != 'u') {
        if (out != nullptr) *out += plain;
        p += 2;
      } else {
        std::uint32_t u = hex4(p + 2);
        p += 6;
        if (u >= 0xD800 && u < 0xDC00) {
          // A high surrogate counts only with a low one right after it; otherwise it alone
          // becomes U+FFFD and whatever follows is read on its own.
          std::uint32_t low = 0;
          if (p + 1 < limit_ && s[p] == '\\' && s[p + 1] == 'u') low = hex4(p + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            u = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u < 0xE000) {
          // A low surrogate with no high one before it is unpaired as well.
          u = 0xFFFD;
        }
        if (out != nullptr) text::AppendUTF8(*out, u);
      }
      run = p;
      continue;
    }
    // Raw control bytes must be escaped inside JSON strings.
    if (c < 0x20) syntaxError(p);
    if (c < 0x80) {
      ++p;
      continue;
    }
    // A length of 0 marks an invalid sequence. Each bad byte gets its own U+FFFD and scanning
    // restarts at the next byte, so invalid UTF-8 never counts as a syntax error.
    std::size_t len = text::DecodeUTF8(std::string_view(s, limit_), p).Length;
    if (len == 0) {
      flush(p);
      if (out != nullptr) out->append(kReplacement, 3);
      run = ++p;
    } else {
      p += len;
    }
  }
}

// Checks one value starting at p (white space before it allowed) and returns the offset after
// it. An explicit stack instead of recursion keeps deep input off the call stack; depth counts
// the levels already open around the value.
std::size_t Reader::scanValue(std::size_t p, std::size_t depth) const {
  std::vector<char> open;  // '{' or '['
  // Expects a member name and its colon at q, and returns the offset just past the colon, where
  // the member's value starts.
  auto memberName = [&](std::size_t q) {
    if (q >= limit_ || text_[q] != '"') syntaxError(q);
    q = skipSpace(scanString(q, nullptr));
    if (q >= limit_ || text_[q] != ':') syntaxError(q);
    return q + 1;
  };
  while (true) {
    p = skipSpace(p);
    if (p >= limit_) syntaxError(p);
    char c = text_[p];
    if (c == '{' || c == '[') {
      // depth counts the Reader frames already open, so values reached through Skip and ReadRaw
      // share the same kMaxDepth limit: up to 10000 levels pass, and the next bracket fails.
      if (depth + open.size() >= static_cast<std::size_t>(kMaxDepth)) depthError(p);
      open.push_back(c);
      p = skipSpace(p + 1);
      // An empty container is closed at once and falls through to the closing loop like any
      // complete scalar.
      if (p < limit_ && text_[p] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++p;
      } else {
        if (c == '{') p = memberName(p);
        continue;
      }
    } else if (c == '"') {
      p = scanString(p, nullptr);
    } else if (c == 't') {
      p = scanLiteral(p, "true");
    } else if (c == 'f') {
      p = scanLiteral(p, "false");
    } else if (c == 'n') {
      p = scanLiteral(p, "null");
    } else if (startsNumber(c)) {
      p = scanNumber(p);
    } else {
      syntaxError(p);
    }
    // After a complete value: close containers until one continues with another value.
    bool more = false;
    // Pops every container that ends here; a comma breaks out to scan the next value, after its
    // name when the innermost container is an object.
    while (!open.empty()) {
      p = skipSpace(p);
      if (p >= limit_) syntaxError(p);
      bool object = open.back() == '{';
      if (text_[p] == ',') {
        p = skipSpace(p + 1);
        if (object) p = memberName(p);
        more = true;
        break;
      }
      if (text_[p] != (object ? '}' : ']')) syntaxError(p);
      open.pop_back();
      ++p;
    }
    if (!more) return p;
  }
}

// ---- Reader: errors ----

std::string Reader::pathText(const std::string_view* last) const {
  // Example: the path member "items", index 2, member "id" renders as items[2].id.
  std::string s;
  auto addName = [&s](std::string_view name) {
    if (!s.empty()) s += '.';
    appendForError(s, name);
  };
  for (const PathElement& e : path_) {
    if (e.index == kNoIndex) {
      addName(e.name);
    } else {
      s += '[';
      s += std::to_string(e.index);
      s += ']';
    }
  }
  if (last != nullptr) addName(*last);
  return s;
}

std::string Reader::where() const {
  if (path_.empty()) return "value";
  // The first path element decides the word: a name gives "member", an index gives "element".
  std::string s = path_.front().index == kNoIndex ? "member \"" : "element \"";
  s += pathText();
  s += '"';
  return s;
}

void Reader::CannotDecode(std::string_view typeName) {
  // The next value is only described by its first byte, never consumed; numbers are quoted through
  // quotedNumber.
  std::size_t p = skipSpace(pos_);
  std::string what = "value";
  if (p < limit_) {
    char c = text_[p];
    if (c == '"') {
      what = "string";
    } else if (c == '{') {
      what = "object";
    } else if (c == '[') {
      what = "array";
    } else if (c == 't' || c == 'f') {
      what = "boolean";
    } else if (c == 'n') {
      what = "null";
    } else if (startsNumber(c)) {
      what = "number " + quotedNumber(text_.substr(p, scanNumber(p) - p));
    }
  }
  throw Error("json: cannot decode " + what + " into " + where() + " of type " +
              std::string(typeName));
}

void Reader::numberError(std::string_view literal, std::string_view typeName) const {
  throw Error("json: cannot decode number " + quotedNumber(literal) + " into " + where() +
              " of type " + std::string(typeName));
}

void Reader::unknownMember(std::string_view name) const {
  throw Error("json: unknown member \"" + pathText(&name) + "\"");
}

// ---- Reader: reading ----

std::size_t Reader::valueStart() {
  // expectValue_ starts true for the top-level value and is set again only by NextMember and
  // NextElement, so a second read without one of them is refused.
  if (!expectValue_) throw Error("json: no value to read at this point");
  std::size_t p = skipSpace(pos_);
  if (p >= limit_) syntaxError(p);
  return p;
}

void Reader::take() { expectValue_ = false; }

Kind Reader::Peek() {
  std::size_t p = valueStart();
  switch (text_[p]) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      if (!startsNumber(text_[p])) syntaxError(p);
      return Kind::Number;
  }
}

bool Reader::ConsumeNull() {
  std::size_t p = valueStart();
  // On anything other than null the position and expectValue_ stay as they were, so the caller can
  // still read the value.
  if (text_[p] != 'n') return false;
  pos_ = scanLiteral(p, "null");
  take();
  return true;
}

bool Reader::ReadBool() {
  std::size_t p = valueStart();
  bool b = text_[p] == 't';
  // A null here is a decoding error; Decode calls ConsumeNull first so that null leaves the target
  // unchanged.
  if (!b && text_[p] != 'f') CannotDecode("boolean");
  pos_ = scanLiteral(p, b ? "true" : "false");
  take();
  return b;
}

void Reader::ReadString(std::string& out) {
  std::size_t p = valueStart();
  if (text_[p] != '"') CannotDecode("string");
  // out is cleared only after the kind check, so a string read that fails leaves out untouched.
  out.clear();
  pos_ = scanString(p, &out);
  take();
}

std::string Reader::ReadString() {
  std::string s;
  ReadString(s);
  return s;
}

std::string_view Reader::ReadNumberText() {
  std::size_t p = valueStart();
  if (!startsNumber(text_[p])) CannotDecode("number");
  pos_ = scanNumber(p);
  take();
  // The view points into the caller's text and stays valid only as long as that text does.
  return text_.substr(p, pos_ - p);
}

double Reader::ReadNumber() {
  std::string_view literal = ReadNumberText();
  double d = 0;
  if (!parseDouble(literal, d)) numberError(literal, "number");
  return d;
}

std::string_view Reader::integerText(std::string_view typeName) {
  std::size_t p = valueStart();
  if (!startsNumber(text_[p])) CannotDecode(typeName);
  std::size_t end = scanNumber(p);
  std::string_view literal = text_.substr(p, end - p);
  // Integral-looking fractions or exponents such as "1.0" or "1e3" are refused; the range check
  // happens in ReadInteger.
  if (literal.find_first_of(".eE") != std::string_view::npos) numberError(literal, typeName);
  pos_ = end;
  take();
  return literal;
}

Value Reader::ReadValue() {
  std::size_t p = valueStart();
  Value root;
  // Pointers stay valid: an array only grows in its own nextSlot, which runs after every deeper
  // container has been popped, and map nodes never move.
  std::vector<Value*> open;  // the containers being filled, innermost last
  std::string key;
  // Where the next value goes inside the innermost container; p is at the element, or at the
  // member's name.
  auto nextSlot = [&]() -> Value* {
    Value* top = open.back();
    if (top->IsArray()) {
      Array& a = top->GetArray();
      a.emplace_back();
      return &a.back();
    }
    if (p >= limit_ || text_[p] != '"') syntaxError(p);
    key.clear();
    p = skipSpace(scanString(p, &key));
    if (p >= limit_ || text_[p] != ':') syntaxError(p);
    ++p;
    // A repeated name replaces the earlier value: the last one wins.
    return &top->GetObject().insert_or_assign(std::move(key), Value()).first->second;
  };
  Value* slot = &root;
  while (true) {
    p = skipSpace(p);
    if (p >= limit_) syntaxError(p);
    char c = text_[p];
    if (c == '{' || c == '[') {
      // frames_ is counted too, so a value read inside open containers obeys the same total depth.
      if (frames_.size() + open.size() >= static_cast<std::size_t>(kMaxDepth)) depthError(p);
      if (c == '{') {
        *slot = Object();
      } else {
        *slot = Array();
      }
      open.push_back(slot);
      p = skipSpace(p + 1);
      if (p < limit_ && text_[p] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++p;
      } else {
        slot = nextSlot();
        continue;
      }
    } else if (c == '"') {
      std::string s;
      p = scanString(p, &s);
      *slot = std::move(s);
    } else if (c == 't') {
      p = scanLiteral(p, "true");
      *slot = true;
    } else if (c == 'f') {
      p = scanLiteral(p, "false");
      *slot = false;
    } else if (c == 'n') {
      // A null leaves the slot as the null Value that root or nextSlot created.
      p = scanLiteral(p, "null");
    } else if (startsNumber(c)) {
      std::size_t end = scanNumber(p);
      std::string_view literal = text_.substr(p, end - p);
      double d = 0;
      if (!parseDouble(literal, d)) numberError(literal, "number");
      *slot = d;
      p = end;
    } else {
      syntaxError(p);
    }
    bool more = false;
    while (!open.empty()) {
      p = skipSpace(p);
      if (p >= limit_) syntaxError(p);
      bool object = open.back()->IsObject();
      if (text_[p] == ',') {
        p = skipSpace(p + 1);
        slot = nextSlot();
        more = true;
        break;
      }
      if (text_[p] != (object ? '}' : ']')) syntaxError(p);
      open.pop_back();
      ++p;
    }
    if (!more) break;
  }
  pos_ = p;
  take();
  return root;
}

Raw Reader::ReadRaw() {
  std::size_t p = valueStart();
  // The slice keeps the value's own spacing; Raw's encoder rewrites it later.
  std::size_t end = scanValue(p, frames_.size());
  pos_ = end;
  take();
  return Raw(std::string(text_.substr(p, end - p)));
}

void Reader::Skip() {
  std::size_t p = valueStart();
  pos_ = scanValue(p, frames_.size());
  take();
}

void Reader::beginContainer(bool object) {
  std::size_t p = valueStart();
  if (text_[p] != (object ? '{' : '[')) CannotDecode(object ? "object" : "array");
  // The limit is checked before take, so a refused container leaves the reader unchanged.
  if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) depthError(p);
  take();
  // first = true means no comma is expected before the first item.
  frames_.push_back({object, true});
  pos_ = p + 1;
}

std::size_t Reader::nextItem(bool object) {
  if (frames_.empty() || frames_.back().object != object) {
    throw Error(object ? "json: not inside an object" : "json: not inside an array");
  }
  // The previous member or element must be read or skipped before the next one can be reached.
  if (expectValue_) {
    throw Error(object ? "json: member value was not read" : "json: array element was not read");
  }
  std::size_t p = skipSpace(pos_);
  if (p >= limit_) syntaxError(p);
  Frame& frame = frames_.back();
  if (text_[p] == (object ? '}' : ']')) {
    frames_.pop_back();
    pos_ = p + 1;
    return kNoIndex;
  }
  if (!frame.first) {
    // No check for a value after the comma is needed here, since the constructor has already
    // refused input such as "[1,]".
    if (text_[p] != ',') syntaxError(p);
    ++p;
  }
  frame.first = false;
  return p;
}

void Reader::BeginObject() { beginContainer(true); }

bool Reader::NextMember(std::string& name) {
  std::size_t p = nextItem(true);
  if (p == kNoIndex) return false;
  p = skipSpace(p);
  if (p >= limit_ || text_[p] != '"') syntaxError(p);
  name.clear();
  p = skipSpace(scanString(p, &name));
  if (p >= limit_ || text_[p] != ':') syntaxError(p);
  pos_ = p + 1;
  expectValue_ = true;
  return true;
}

void Reader::BeginArray() { beginContainer(false); }

bool Reader::NextElement() {
  std::size_t p = nextItem(false);
  if (p == kNoIndex) return false;
  pos_ = p;
  expectValue_ = true;
  return true;
}

void Reader::Finish() {
  if (expectValue_ || !frames_.empty()) throw Error("json: value was not read completely");
  // Trailing data is measured against the full text, not limit_, which ends with the value;
  // firstValue turns the check off even in strict mode.
  if (options_.strict && !options_.firstValue) {
    std::size_t p = pos_;
    while (p < text_.size() && isSpace(text_[p])) ++p;
    if (p < text_.size()) throw TrailingDataError(p);
  }
}

Reader::HookMark Reader::beginHook() const { return {frames_.size(), pos_}; }

void Reader::endHook(HookMark mark) const {
  // A hook must leave the nesting depth as it found it, must have read a value, and must have
  // moved the position. A hook that only calls Peek fails on the second condition.
  if (frames_.size() != mark.depth || expectValue_ || pos_ == mark.pos) {
    throw Error("json: decoding hook of " + where() + " did not read exactly one value");
  }
}

// ---- whole texts ----

Value Parse(std::string_view text) {
  Value v;
  Decode(text, v);
  return v;
}

bool Valid(std::string_view text) {
  try {
    // Constructing the Reader performs the full syntax check, including the ban on trailing
    // non-space text; SyntaxError is an Error.
    Reader r(text);
  } catch (const Error&) {
    return false;
  }
  return true;
}

std::string Compact(std::string_view text) {
  // Validation comes first, so invalid text throws SyntaxError. Because the text is valid, the
  // text[++i] after a backslash always exists.
  Reader check(text);
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      // Escapes are copied as pairs, so an escaped quote does not end the string early.
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (!isSpace(c)) {
      out += c;
    }
  }
  return out;
}

}  // namespace molv::json
