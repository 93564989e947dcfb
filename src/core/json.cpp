/*
 * Reads and writes JSON text and holds parsed data in a tree of Value nodes. A Reader checks the
 * first value of its input once, at construction, and then hands it out piece by piece: Peek, the
 * Read calls, BeginObject/NextMember, BeginArray/NextElement and Finish. The flag expectValue_ and
 * the frames_ stack make those calls come in a legal order. A Writer appends to one string through
 * matching Begin/Write/End calls, and Take returns the result once exactly one complete value
 * exists. Copying, comparing, destroying, scanning, building and writing trees all use explicit
 * work lists instead of recursion, so deep input cannot exhaust the call stack.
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
constexpr char kHex[] = "0123456789abcdef";
// Longest number literal quoted in full in an error text.
constexpr std::size_t kQuotedNumber = 40;

// Only the four JSON white-space characters; vertical tab and form feed are not accepted.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// JSON numbers start only with '-' or a digit; "+1" and ".5" are rejected as invalid characters.
bool startsNumber(char c) { return c == '-' || ascii::IsDigit(c); }

// Text from the input shown in an error: control characters, quotes and backslashes escaped so
// that a hostile name cannot disturb the terminal.
void appendForError(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above pass through unchanged, so UTF-8 names stay readable; a tab becomes
    // "\x09".
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
}

// Single-quotes one input byte for a syntax error. Bytes outside printable ASCII are shown as hex,
// so 0xC3 becomes '\xc3'.
std::string describeChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  std::string s = "'";
  if (c >= 0x20 && c < 0x7F) {
    s += ch;
  } else {
    s += "\\x";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  s += '\'';
  return s;
}

// Keeps error texts short: a 60-digit literal shows its first 40 characters followed by "...".
std::string quotedNumber(std::string_view literal) {
  if (literal.size() <= kQuotedNumber) return std::string(literal);
  return std::string(literal.substr(0, kQuotedNumber)) + "...";
}

// A valid number literal as a double. Values too small for a double become zero; false when the
// value is too large.
bool parseDouble(std::string_view literal, double& out) {
  const char* begin = literal.data();
  const char* end = begin + literal.size();
  // The literal has already passed scanNumber, and from_chars accepts that grammar, so the only
  // failure left here is a result out of range.
  auto res = std::from_chars(begin, end, out);
  if (res.ec == std::errc()) return true;
  // Out of range: find the decimal magnitude of the first significant digit to tell an
  // underflow from an overflow.
  bool negative = *begin == '-';
  const char* p = begin + (negative ? 1 : 0);
  long long magnitude = 0;
  bool seen = false;
  long long intDigits = 0;
  // The position of the first nonzero digit is counted from the start, then the integer digit
  // count is added back. For "123", magnitude starts at 0 and becomes 0 + 3 - 1 = 2.
  for (; p < end && ascii::IsDigit(*p); ++p, ++intDigits) {
    if (!seen && *p != '0') {
      seen = true;
      magnitude = -intDigits;
    }
  }
  if (seen) magnitude += intDigits - 1;
  if (p < end && *p == '.') {
    long long place = 0;
    // For digits after the point, the place is -1, -2 and so on. In "0.000123" the first nonzero
    // digit sits at place -4.
    for (++p; p < end && ascii::IsDigit(*p); ++p) {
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
    // The literal came from scanNumber, so a sign or a digit always follows the 'e' and this read
    // stays in range.
    if (*p == '+' || *p == '-') negExp = *p++ == '-';
    for (; p < end; ++p) {
      // Accumulation stops once the exponent reaches 1e9. That keeps the long long from
      // overflowing, and any value past it is already decided.
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negExp) exponent = -exponent;
  }
  // A leading digit below the units place means an underflow: "1e-400" gives 0 + -400 < 0 and
  // becomes a zero with its sign kept. "1e400" gives 400, which is an overflow.
  if (!seen || magnitude + exponent < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// The shortest decimal that reads back as d: plain digits for 1e-6 <= |d| < 1e21, else an
// exponent form without a leading zero in the exponent ("1e+21", "1e-7").
void appendNumber(std::string& out, double d) {
  // Zero is handled separately so that negative zero keeps its sign. This also avoids taking apart
  // to_chars' "0e+00".
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[40];
  // Scientific to_chars without a precision gives the shortest digits that read back exactly, for
  // example "1.2345e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // The significant digits are gathered without the point. For "-1.2345e+02" the sign has been
  // written, digits is "12345" and exponent is 2.
  std::size_t e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  double a = std::fabs(d);
  // For example, 1e21 is written "1e+21" and 1.5e-7 is written "1.5e-7".
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(std::abs(exponent));
  } else if (exponent >= 0) {
    // There are exponent + 1 integer digits. For 123.45 that gives whole = 3, written "123.45".
    // For 1e20 the single digit "1" is padded with 20 zeros.
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  } else {
    // For 0.00123, digits is "123" and exponent is -3, so "0." is followed by two zeros and then
    // "123".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

// A string as the encoder writes it.
void appendQuoted(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Bytes from run up to i are copied as they are in one append by flush. Each escape flushes
  // first and then moves run past the escaped byte.
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + run, i - run); };
  out += '"';
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      const char* escape = nullptr;
      switch (c) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '\b':
          escape = "\\b";
          break;
        case '\f':
          escape = "\\f";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '<':
          escape = "\\u003c";
          break;
        case '>':
          escape = "\\u003e";
          break;
        case '&':
          escape = "\\u0026";
          break;
        default:
          break;
      }
      if (escape != nullptr || c < 0x20) {
        flush();
        if (escape != nullptr) {
          out += escape;
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t len =
        text::DecodeUTF8(std::string_view(reinterpret_cast<const char*>(s), n), i).Length;
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 &&
               (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      // U+2028 and U+2029, encoded E2 80 A8 and E2 80 A9, are written escaped. Both trailing bytes
      // are in range because len is 3.
      flush();
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
    } else {
      i += len;
    }
  }
  flush();
  out += '"';
}

// Phrases used by wrongKind, e.g. "json: value is a string, not a number".
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "unknown";
}

[[noreturn]] void wrongKind(Kind have, Kind want) {
  throw Error(std::string("json: value is ") + kindName(have) + ", not " + kindName(want));
}

}  // namespace

// Holds the offset of the first non-space byte after the value; Finish throws it in strict mode.
TrailingDataError::TrailingDataError(std::size_t offset)
    : Error("json: trailing data at offset " + std::to_string(offset)), offset_(offset) {}

// ---- Value ----

Value::Value(Array a) noexcept : data_(std::move(a)) {}
Value::Value(Object o) noexcept : data_(std::move(o)) {}

// Copying uses copyFrom's work list, so copying a deeply nested value does not recurse.
Value::Value(const Value& other) { copyFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is built before anything changes, so if copying throws, *this keeps its old
    // content.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old content goes through the destructor, which takes it apart level by level; other
    // may live inside it, and moving the container keeps other where it is.
    Value old(std::move(*this));
    data_ = std::move(other.data_);
    // other is left holding nullptr, so it no longer refers to the moved content.
    other.data_ = nullptr;
  }
  return *this;
}

Value::~Value() {
  // Scalars and strings need no special handling; only containers can nest deeply.
  if (IsArray() || IsObject()) dismantle();
}

// Moves every nested container out into a flat list before the members are destroyed, so that
// destroying a deep value never recurses more than one level.
void Value::dismantle() noexcept {
  std::vector<Value> pending;
  // Only non-empty containers are moved out. Scalars and empty containers have no children and are
  // destroyed in place.
  auto takeChildren = [&pending](Value& v) {
    auto take = [&pending](Value& child) {
      if ((child.IsArray() && !child.GetArray().empty()) ||
          (child.IsObject() && !child.GetObject().empty())) {
        pending.push_back(std::move(child));
      }
    };
    if (auto* a = std::get_if<Array>(&v.data_)) {
      for (Value& child : *a) take(child);
    } else if (auto* o = std::get_if<Object>(&v.data_)) {
      for (auto& member : *o) take(member.second);
    }
  };
  takeChildren(*this);
  while (!pending.empty()) {
    // Each popped value first has its nested containers moved into pending. It is then destroyed
    // at the end of the pass, so each destruction reaches only one level.
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

void Value::copyFrom(const Value& other) {
  // Pairs of a source node and the destination node it is copied into.
  std::vector<std::pair<const Value*, Value*>> jobs;
  jobs.emplace_back(&other, this);
  while (!jobs.empty()) {
    auto [from, to] = jobs.back();
    jobs.pop_back();
    if (const auto* a = std::get_if<Array>(&from->data_)) {
      // The destination array is sized once, before any job points into it, so the addresses
      // dst[i] stay valid while the jobs run.
      Array& dst = to->data_.emplace<Array>(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) jobs.emplace_back(&(*a)[i], &dst[i]);
    } else if (const auto* o = std::get_if<Object>(&from->data_)) {
      Object& dst = to->data_.emplace<Object>();
      for (const auto& [name, child] : *o) {
        // Each member is inserted with a nullptr value first and filled in later by its own job.
        // The hint at the end follows the source's iteration order.
        auto it = dst.emplace_hint(dst.end(), name, nullptr);
        jobs.emplace_back(&child, &it->second);
      }
    } else {
      to->data_ = from->data_;
    }
  }
}

// Each getter throws through wrongKind when the stored kind differs, instead of letting std::get
// throw.
bool Value::GetBool() const {
  if (!IsBool()) wrongKind(GetKind(), Kind::Bool);
  return std::get<bool>(data_);
}

double Value::GetNumber() const {
  if (!IsNumber()) wrongKind(GetKind(), Kind::Number);
  return std::get<double>(data_);
}

const std::string& Value::GetString() const {
  if (!IsString()) wrongKind(GetKind(), Kind::String);
  return std::get<std::string>(data_);
}

const Array& Value::GetArray() const {
  if (!IsArray()) wrongKind(GetKind(), Kind::Array);
  return std::get<Array>(data_);
}

// The non-const overloads let callers edit containers in place after the same kind check.
Array& Value::GetArray() {
  if (!IsArray()) wrongKind(GetKind(), Kind::Array);
  return std::get<Array>(data_);
}

const Object& Value::GetObject() const {
  if (!IsObject()) wrongKind(GetKind(), Kind::Object);
  return std::get<Object>(data_);
}

Object& Value::GetObject() {
  if (!IsObject()) wrongKind(GetKind(), Kind::Object);
  return std::get<Object>(data_);
}

// Returns nullptr both for non-objects and for absent names. The lookup builds a std::string from
// name on each call.
const Value* Value::Find(std::string_view name) const {
  const auto* o = std::get_if<Object>(&data_);
  if (o == nullptr) return nullptr;
  auto it = o->find(std::string(name));
  return it == o->end() ? nullptr : &it->second;
}

// Compares iteratively and stops at the first difference. Numbers use double !=, so 0 equals -0,
// and a NaN never equals anything.
bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> jobs;
  jobs.emplace_back(&a, &b);
  while (!jobs.empty()) {
    auto [x, y] = jobs.back();
    jobs.pop_back();
    if (x->GetKind() != y->GetKind()) return false;
    switch (x->GetKind()) {
      case Kind::Null:
        break;
      case Kind::Bool:
        if (x->GetBool() != y->GetBool()) return false;
        break;
      case Kind::Number:
        if (x->GetNumber() != y->GetNumber()) return false;
        break;
      case Kind::String:
        if (x->GetString() != y->GetString()) return false;
        break;
      case Kind::Array: {
        const Array& xa = x->GetArray();
        const Array& ya = y->GetArray();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) jobs.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Kind::Object: {
        const Object& xo = x->GetObject();
        const Object& yo = y->GetObject();
        if (xo.size() != yo.size()) return false;
        // Objects of equal size must list the same names pairwise in iteration order; their values
        // are then queued for comparison.
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          jobs.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

namespace detail {

// An exact match anywhere wins over an ASCII case-insensitive one. With names {"id", "Id"} and
// name "Id" the result is 1, not 0. When nothing matches the result is count.
std::size_t MatchName(const std::string_view* names, std::size_t count, std::string_view name,
                      bool exact) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  if (exact) return count;
  for (std::size_t i = 0; i < count; ++i) {
    if (ascii::EqualsIgnoreCase(names[i], name)) return i;
  }
  return count;
}

}  // namespace detail

// ---- Reader: scanning ----

Reader::Reader(std::string_view text, DecodeOptions options)
    : text_(text), options_(options), limit_(text.size()) {
  // The whole first value is validated before any read, so later calls work on text known to be
  // well-formed. limit_ still covers the full text during this scan.
  std::size_t start = skipSpace(0);
  std::size_t end = scanValue(start, 0);
  // In non-strict mode, anything but white space after the value fails here. Strict mode defers
  // the check to Finish, and firstValue ignores what follows.
  if (!options_.strict && !options_.firstValue) {
    std::size_t rest = skipSpace(end);
    if (rest < text_.size()) {
      throw SyntaxError("invalid JSON: invalid character " + describeChar(text_[rest]) +
                            " after the value at offset " + std::to_string(rest),
                        rest);
    }
  }
  pos_ = start;
  // From here on, reads stop at the end of the validated value.
  limit_ = end;
}

std::size_t Reader::skipSpace(std::size_t p) const {
  while (p < limit_ && isSpace(text_[p])) ++p;
  return p;
}

// Any offset at or past limit_ is reported as the end of input instead of naming a character.
void Reader::syntaxError(std::size_t p) const {
  if (p >= limit_) throw SyntaxError("invalid JSON: unexpected end of input", p);
  throw SyntaxError("invalid JSON: invalid character " + describeChar(text_[p]) + " at offset " +
                        std::to_string(p),
                    p);
}

void Reader::depthError(std::size_t p) const {
  throw SyntaxError("json: nesting exceeds " + std::to_string(kMaxDepth) + " levels", p);
}

// The error points at the first byte that differs, so "nulx" fails at 'x' and a text ending in
// "nul" fails as the end of input.
std::size_t Reader::scanLiteral(std::size_t p, std::string_view word) const {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (p + i >= limit_ || text_[p + i] != word[i]) syntaxError(p + i);
  }
  return p + word.size();
}

// A leading '0' ends the integer part, so for "012" only "0" is scanned and the caller then fails
// on the '1'. A fraction or exponent needs at least one digit.
std::size_t Reader::scanNumber(std::size_t p) const {
  auto digit = [&](std::size_t q) { return q < limit_ && ascii::IsDigit(text_[q]); };
  if (p < limit_ && text_[p] == '-') ++p;
  if (!digit(p)) syntaxError(p);
  // digit(p) has just held, so text_[p] is in range.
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

// p is at the opening quote and the result is the offset after the closing quote. With out null
// the string is only checked; otherwise its decoded bytes are appended.
std::size_t Reader::scanString(std::size_t p, std::string* out) const {
  const char* s = text_.data();
  std::size_t run = ++p;
  auto flush = [&](std::size_t upto) {
    if (out != nullptr) out->append(s + run, upto - run);
  };
  auto hex4 = [&](std::size_t q) {
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      // Every hex digit is bounds-checked, and the error names the first bad or missing one.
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
          // A low surrogate without a high one before it also becomes U+FFFD.
          u = 0xFFFD;
        }
        if (out != nullptr) text::AppendUTF8(*out, u);
      }
      run = p;
      continue;
    }
    // Raw control bytes are rejected inside strings; DEL (0x7F) is allowed.
    if (c < 0x20) syntaxError(p);
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = text::DecodeUTF8(std::string_view(s, limit_), p).Length;
    // Each byte the decoder cannot start a sequence at is replaced by one U+FFFD, and decoding
    // resumes at the next byte.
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
      // With depth 0, up to kMaxDepth containers may be open; opening one more fails. Any depth
      // passed in lowers that allowance.
      if (depth + open.size() >= static_cast<std::size_t>(kMaxDepth)) depthError(p);
      open.push_back(c);
      p = skipSpace(p + 1);
      // An empty container closes at once and falls through to the closing loop like a scalar.
      if (p < limit_ && text_[p] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++p;
      } else {
        // Inside an object, the member's name and colon are consumed before its value is scanned.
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
    while (!open.empty()) {
      p = skipSpace(p);
      if (p >= limit_) syntaxError(p);
      bool object = open.back() == '{';
      if (text_[p] == ',') {
        // After a comma a value must follow, so "[1,]" fails when ']' is read as a value start.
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
  // Names are joined with '.' and indices appended as "[n]". Names "items" and "id" around index 2
  // give "items[2].id". Names are escaped by appendForError.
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
  // The word "member" or "element" depends only on the first path entry.
  std::string s = path_.front().index == kNoIndex ? "member \"" : "element \"";
  s += pathText();
  s += '"';
  return s;
}

// Describes the value at pos_ by its first byte without consuming it, e.g. "json: cannot decode
// string into member "a.b" of type int".
void Reader::CannotDecode(std::string_view typeName) {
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

// The unknown name is added as the last element of the current path.
void Reader::unknownMember(std::string_view name) const {
  throw Error("json: unknown member \"" + pathText(&name) + "\"");
}

// ---- Reader: reading ----

std::size_t Reader::valueStart() {
  if (!expectValue_) throw Error("json: no value to read at this point");
  std::size_t p = skipSpace(pos_);
  if (p >= limit_) syntaxError(p);
  return p;
}

// Clearing the flag is what lets NextMember, NextElement and Finish go on.
void Reader::take() { expectValue_ = false; }

// Looks only at the first byte and consumes nothing; the constructor's scan has already checked
// the rest of the value.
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
  // Returns false without consuming anything, so the caller can go on to read the value another
  // way.
  if (text_[p] != 'n') return false;
  pos_ = scanLiteral(p, "null");
  take();
  return true;
}

bool Reader::ReadBool() {
  std::size_t p = valueStart();
  bool b = text_[p] == 't';
  // On a kind mismatch the position is unchanged and CannotDecode throws.
  if (!b && text_[p] != 'f') CannotDecode("boolean");
  pos_ = scanLiteral(p, b ? "true" : "false");
  take();
  return b;
}

void Reader::ReadString(std::string& out) {
  std::size_t p = valueStart();
  if (text_[p] != '"') CannotDecode("string");
  // out is cleared only after the kind check, so a mismatch leaves it untouched.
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
  // The view points into the input text and lives only as long as that text.
  return text_.substr(p, pos_ - p);
}

double Reader::ReadNumber() {
  std::string_view literal = ReadNumberText();
  double d = 0;
  // An overflow is an error here, while an underflow quietly reads as zero.
  if (!parseDouble(literal, d)) numberError(literal, "number");
  return d;
}

std::string_view Reader::integerText(std::string_view typeName) {
  std::size_t p = valueStart();
  if (!startsNumber(text_[p])) CannotDecode(typeName);
  std::size_t end = scanNumber(p);
  std::string_view literal = text_.substr(p, end - p);
  // Only the shape is checked: "1.0" and "1e2" are rejected, but the range of the digits is not
  // checked here.
  if (literal.find_first_of(".eE") != std::string_view::npos) numberError(literal, typeName);
  pos_ = end;
  take();
  return literal;
}

Value Reader::ReadValue() {
  std::size_t p = valueStart();
  Value root;
  // Only the innermost array is ever appended to. Pointers held here to outer containers, and the
  // current slot, therefore survive each emplace_back.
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
      // Levels opened through BeginObject and BeginArray count too, keeping the total at
      // kMaxDepth.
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
      // null needs no assignment, because every slot starts as a default-constructed Value.
      p = scanLiteral(p, "null");
    } else if (startsNumber(c)) {
      std::size_t end = scanNumber(p);
      std::string_view literal = text_.substr(p, end - p);
      double d = 0;
      // One number out of range fails the whole read; where() names the reader's path, not the
      // position inside this value.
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
  // The bytes are copied exactly as they appear, inner white space included. The depth starts at
  // the open frames so the overall limit holds.
  std::size_t end = scanValue(p, frames_.size());
  pos_ = end;
  take();
  return Raw(std::string(text_.substr(p, end - p)));
}

void Reader::Skip() {
  std::size_t p = valueStart();
  // Skip runs the same scan as ReadRaw but copies nothing.
  pos_ = scanValue(p, frames_.size());
  take();
}

void Reader::BeginObject() {
  std::size_t p = valueStart();
  if (text_[p] != '{') CannotDecode("object");
  if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) depthError(p);
  take();
  // The new frame is an object with its first member still to come. The '{' counts as the value
  // being taken, and NextMember then reads the members until it returns false.
  frames_.push_back({true, true});
  pos_ = p + 1;
}

bool Reader::NextMember(std::string& name) {
  if (frames_.empty() || !frames_.back().object) throw Error("json: not inside an object");
  // Each member's value must be read or skipped before the next name is asked for.
  if (expectValue_) throw Error("json: member value was not read");
  std::size_t p = skipSpace(pos_);
  if (p >= limit_) syntaxError(p);
  Frame& frame = frames_.back();
  if (text_[p] == '}') {
    frames_.pop_back();
    pos_ = p + 1;
    return false;
  }
  if (!frame.first) {
    // A comma is required between members but not before the first, so a name right after another
    // value fails here.
    if (text_[p] != ',') syntaxError(p);
    p = skipSpace(p + 1);
  }
  frame.first = false;
  if (p >= limit_ || text_[p] != '"') syntaxError(p);
  name.clear();
  p = skipSpace(scanString(p, &name));
  if (p >= limit_ || text_[p] != ':') syntaxError(p);
  pos_ = p + 1;
  expectValue_ = true;
  return true;
}

void Reader::BeginArray() {
  std::size_t p = valueStart();
  if (text_[p] != '[') CannotDecode("array");
  if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) depthError(p);
  take();
  frames_.push_back({false, true});
  pos_ = p + 1;
}

bool Reader::NextElement() {
  if (frames_.empty() || frames_.back().object) throw Error("json: not inside an array");
  if (expectValue_) throw Error("json: array element was not read");
  std::size_t p = skipSpace(pos_);
  if (p >= limit_) syntaxError(p);
  Frame& frame = frames_.back();
  if (text_[p] == ']') {
    frames_.pop_back();
    pos_ = p + 1;
    return false;
  }
  if (!frame.first) {
    if (text_[p] != ',') syntaxError(p);
    // White space after the comma is left for valueStart to skip.
    ++p;
  }
  frame.first = false;
  pos_ = p;
  expectValue_ = true;
  return true;
}

void Reader::Finish() {
  if (expectValue_ || !frames_.empty()) throw Error("json: value was not read completely");
  if (options_.strict && !options_.firstValue) {
    std::size_t p = pos_;
    while (p < text_.size() && isSpace(text_[p])) ++p;
    if (p < text_.size()) throw TrailingDataError(p);
  }
}

Reader::HookMark Reader::beginHook() const { return {frames_.size(), pos_}; }

void Reader::endHook(HookMark mark) const {
  // A hook must end at the depth it started at, with no value still pending, and must have moved
  // the position, so it read something.
  if (frames_.size() != mark.depth || expectValue_ || pos_ == mark.pos) {
    throw Error("json: decoding hook of " + where() + " did not read exactly one value");
  }
}

// ---- Writer ----

void Writer::newline() {
  // Indentation is two spaces per open container.
  if (!indented_) return;
  out_ += '\n';
  out_.append(2 * frames_.size(), ' ');
}

void Writer::beforeValue() {
  if (frames_.empty()) {
    // At the top level only one value may be written.
    if (topCount_ > 0) throw Error("json: more than one value written");
    ++topCount_;
    return;
  }
  Frame& frame = frames_.back();
  // In an object, WriteName has already written the comma and the newline; here it is only checked
  // that a name came first.
  if (frame.object) {
    if (!afterName_) throw Error("json: object member written without a name");
    afterName_ = false;
    return;
  }
  if (frame.count > 0) out_ += ',';
  newline();
  ++frame.count;
}

void Writer::writeScalar(std::string_view text) {
  beforeValue();
  out_ += text;
}

void Writer::WriteNull() { writeScalar("null"); }

void Writer::WriteBool(bool b) { writeScalar(b ? "true" : "false"); }

void Writer::WriteNumber(double d) {
  // JSON has no literal for NaN or the infinities, so they are refused before anything is written.
  if (std::isnan(d)) throw Error("json: unsupported value: NaN");
  if (std::isinf(d))
    throw Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  beforeValue();
  appendNumber(out_, d);
}

void Writer::WriteString(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  frames_.push_back({true, 0});
}

void Writer::WriteName(std::string_view name) {
  if (frames_.empty() || !frames_.back().object || afterName_) {
    throw Error("json: member name written outside an object");
  }
  Frame& frame = frames_.back();
  // In an object the separator and the count go with the name, so the following value leaves count
  // unchanged.
  if (frame.count > 0) out_ += ',';
  newline();
  appendQuoted(out_, name);
  out_ += indented_ ? ": " : ":";
  ++frame.count;
  afterName_ = true;
}

void Writer::EndObject() {
  if (frames_.empty() || !frames_.back().object || afterName_) {
    throw Error("json: unbalanced end of object");
  }
  bool any = frames_.back().count > 0;
  frames_.pop_back();
  // A newline before the closing brace comes only when there are members, so an empty object stays
  // "{}".
  if (any) newline();
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  frames_.push_back({false, 0});
}

void Writer::EndArray() {
  if (frames_.empty() || frames_.back().object) throw Error("json: unbalanced end of array");
  bool any = frames_.back().count > 0;
  frames_.pop_back();
  if (any) newline();
  out_ += ']';
}

void Writer::WriteRaw(std::string_view json) {
  std::optional<Reader> r;
  try {
    // Building the Reader validates the raw text, and any Error from that check becomes the
    // "invalid raw value" error.
    r.emplace(json);
  } catch (const Error&) {
    throw Wrap("json: invalid raw value");
  }
  // Rewritten token by token, so the layout matches the rest and strings are escaped as ours;
  // numbers keep their literal text.
  std::vector<bool> open;  // true for an object
  std::string s;
  while (true) {
    switch (r->Peek()) {
      case Kind::Null:
        r->ConsumeNull();
        WriteNull();
        break;
      case Kind::Bool:
        WriteBool(r->ReadBool());
        break;
      case Kind::Number:
        // The literal text is written as given, bypassing appendNumber, so "1.0" stays "1.0".
        writeScalar(r->ReadNumberText());
        break;
      case Kind::String:
        r->ReadString(s);
        WriteString(s);
        break;
      case Kind::Array:
        r->BeginArray();
        BeginArray();
        open.push_back(false);
        break;
      case Kind::Object:
        r->BeginObject();
        BeginObject();
        open.push_back(true);
        break;
    }
    bool more = false;
    // This is the same closing loop as scanValue, driven by the Reader's own member and element
    // calls.
    while (!open.empty()) {
      if (open.back()) {
        if (r->NextMember(s)) {
          WriteName(s);
          more = true;
          break;
        }
        EndObject();
      } else {
        if (r->NextElement()) {
          more = true;
          break;
        }
        EndArray();
      }
      open.pop_back();
    }
    if (!more) break;
  }
}

void Writer::writeValue(const Value& root) {
  struct Open {
    const Value* value;
    std::size_t index;
    // Arrays advance index and objects advance member; each entry uses only the one that matches
    // its kind.
    Object::const_iterator member;
  };
  std::vector<Open> open;
  auto write = [&](const Value& v) {
    switch (v.GetKind()) {
      case Kind::Null:
        WriteNull();
        break;
      case Kind::Bool:
        WriteBool(v.GetBool());
        break;
      case Kind::Number:
        WriteNumber(v.GetNumber());
        break;
      case Kind::String:
        WriteString(v.GetString());
        break;
      case Kind::Array:
        BeginArray();
        open.push_back({&v, 0, {}});
        break;
      case Kind::Object:
        BeginObject();
        open.push_back({&v, 0, v.GetObject().begin()});
        break;
    }
  };
  write(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.value->IsArray()) {
      const Array& a = top.value->GetArray();
      if (top.index < a.size()) {
        write(a[top.index++]);  // may grow open: top is not used after this
      } else {
        EndArray();
        open.pop_back();
      }
    } else {
      // Members are written in the object's iteration order.
      if (top.member != top.value->GetObject().end()) {
        const auto& member = *top.member++;
        WriteName(member.first);
        write(member.second);
      } else {
        EndObject();
        open.pop_back();
      }
    }
  }
}

std::string Writer::Take() {
  if (topCount_ != 1 || !frames_.empty()) throw Error("json: incomplete value written");
  // Succeeds only once exactly one top-level value is complete; the buffer is moved out.
  return std::move(out_);
}

Writer::HookMark Writer::beginHook() const {
  // Records the count at the current level: the number of top-level values, or the open
  // container's member or element count.
  return {frames_.size(), frames_.empty() ? topCount_ : frames_.back().count};
}

void Writer::endHook(HookMark mark) const {
  bool ok = frames_.size() == mark.depth;
  if (ok) {
    if (frames_.empty()) {
      ok = topCount_ == mark.count + 1;
    } else if (frames_.back().object) {
      // For an object the hook is expected to start after WriteName, so a written value leaves the
      // count unchanged and must not leave a name pending.
      ok = !afterName_ && frames_.back().count == mark.count;
    } else {
      ok = frames_.back().count == mark.count + 1;
    }
  }
  if (!ok) throw Error("json: encoding hook did not write exactly one value");
}

// ---- whole texts ----

Value Parse(std::string_view text) {
  Value v;
  Decode(text, v);
  return v;
}

bool Valid(std::string_view text) {
  try {
    // Valid only builds a Reader, so it checks exactly what the constructor checks, with the
    // default options.
    Reader r(text);
  } catch (const Error&) {
    return false;
  }
  return true;
}

std::string Compact(std::string_view text) {
  // The constructor throws on invalid input. After this check, every string in the text is known
  // to end with a quote.
  Reader check(text);
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      // The byte after a backslash is copied as is, so an escaped quote does not end the string.
      // Escapes are kept as written, not re-encoded.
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
