/*
 * Streaming JSON writer that appends text to out_. A stack of frames records, for each open array
 * or object, whether it is an object and how many entries it has; these decide where commas and
 * indentation go and catch misuse. Callers must pair each Begin with its End, write a name before
 * every object member's value, and write exactly one top-level value before Take. writeValue walks
 * a Value tree and WriteRaw re-reads JSON text through Reader; both use explicit stacks and the
 * public Write calls, so they pass the same checks and get the same layout. beginHook and endHook
 * bracket caller code and check that it wrote exactly one value.
 */
#include "core/json.h"

#include <cmath>
#include <cstdlib>

#include "core/text.h"

namespace molv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The shortest decimal that reads back as d: plain digits for 1e-6 <= |d| < 1e21, else an
// exponent form without a leading zero in the exponent ("1e+21", "1e-7").
void appendNumber(std::string& out, double d) {
  // Zero is handled apart so that its sign survives and the digit and exponent split below never
  // sees it.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The longest shortest form of a double, e.g. "-1.7976931348623157e+308", is 24 characters.
  char buf[40];
  // Scientific format without a precision gives the shortest digits that read back as d, e.g.
  // 123.456 becomes "1.23456e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  // Collects the significand without its point: "1.23456e+02" gives digits "123456" and exponent
  // 2.
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  double a = std::fabs(d);
  // Exponent form, e.g. 1e21 gives "1e+21" and 1.5e-10 gives "1.5e-10".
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
    // whole is the number of integer digits: for 123.456 it is 3, giving "123.456"; for 1e20 the
    // digits "1" are padded with 20 zeros.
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
    // For 0.0000012 the value is "1.2e-06": digits "12", exponent -6, so the output is "0." plus 5
    // zeros plus "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

// A string as the encoder writes it.
void appendQuoted(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // run marks the first byte not yet copied; flush appends text[run, i) in one go, so unescaped
  // stretches are copied in bulk.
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

}  // namespace

// ---- Writer ----

void Writer::newline() {
  // Indents two spaces per open frame; the compact layout gets no newlines at all.
  if (!indented_) return;
  out_ += '\n';
  out_.append(2 * frames_.size(), ' ');
}

// At the top level, only one value is allowed. Inside an object the value needs a preceding
// WriteName, which already wrote the comma and newline and counted the member. Inside an array a
// comma goes before every element but the first.
void Writer::beforeValue() {
  if (frames_.empty()) {
    if (topCount_ > 0) throw Error("json: more than one value written");
    ++topCount_;
    return;
  }
  Frame& frame = frames_.back();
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
  // NaN and infinities are refused before beforeValue, so no frame count changes.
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
  if (frame.count > 0) out_ += ',';
  newline();
  appendQuoted(out_, name);
  out_ += indented_ ? ": " : ":";
  // For objects, count counts names; afterName_ stays set until the member's value is written.
  ++frame.count;
  afterName_ = true;
}

void Writer::EndObject() {
  if (frames_.empty() || !frames_.back().object || afterName_) {
    throw Error("json: unbalanced end of object");
  }
  // The closing bracket goes on its own line only when the container had entries, so empty ones
  // print as {} and [] even when indented; popping first makes the indentation match the parent's
  // depth.
  bool any = frames_.back().count > 0;
  frames_.pop_back();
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
    // A Reader error raised here is rethrown through Wrap with this message, e.g. Raw("{") fails
    // with "json: invalid raw value: invalid JSON: unexpected end of input".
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
        // The literal text bypasses WriteNumber, so "2.50" or a 23-digit integer are written as
        // they were read.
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
    // After each token, closes every container the reader reports finished, and stops at the first
    // one that has another member (its name already written) or element; when open empties, the
    // raw value is complete.
    bool more = false;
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
  // Each entry holds the next array index or object member; the pointers refer into root, which
  // must stay alive and unchanged during the walk.
  struct Open {
    const Value* value;
    std::size_t index;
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
      if (top.member != top.value->GetObject().end()) {
        // The iterator is advanced before write, since write may push onto open and invalidate
        // top.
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
  // Requires exactly one complete top-level value.
  if (topCount_ != 1 || !frames_.empty()) throw Error("json: incomplete value written");
  return std::move(out_);
}

Writer::HookMark Writer::beginHook() const {
  // Records the depth and the entry count of the innermost frame, or topCount_ at the top level.
  return {frames_.size(), frames_.empty() ? topCount_ : frames_.back().count};
}

// In an object, WriteName has already counted the member, so a hook that writes its value leaves
// count unchanged and clears afterName_. In an array or at the top level, the count must grow by
// exactly one.
void Writer::endHook(HookMark mark) const {
  bool ok = frames_.size() == mark.depth;
  if (ok) {
    if (frames_.empty()) {
      ok = topCount_ == mark.count + 1;
    } else if (frames_.back().object) {
      ok = !afterName_ && frames_.back().count == mark.count;
    } else {
      ok = frames_.back().count == mark.count + 1;
    }
  }
  if (!ok) throw Error("json: encoding hook did not write exactly one value");
}


}  // namespace molv::json
