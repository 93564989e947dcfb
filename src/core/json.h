#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

// JSON encoding and decoding with the program's own rules.
//
// A record declares its members once, next to its definition, one line per member; the function
// is found by argument-dependent lookup:
//
//   struct Profile { std::string URL, Project; bool Session = false; };
//   inline constexpr auto JsonFields(const Profile*) {
//     return json::Fields(json::Member("url", &Profile::URL),
//                         json::Member("project", &Profile::Project, json::kOmitEmpty),
//                         json::Member("session", &Profile::Session, json::kOmitEmpty));
//   }
//
// Members are written in this order.
//
// A type with its own JSON form provides, beside it, any of
//   void JsonEncode(json::Writer&, const T&);   // writes exactly one value
//   void JsonDecode(json::Reader&, T&);         // reads exactly one value, null included
//   bool JsonIsEmpty(const T&);                 // needed for kOmitEmpty
// Exceptions thrown by these hooks pass through unchanged.
namespace molv::json {

// Deepest nesting of arrays and objects that the decoders accept.
inline constexpr int kMaxDepth = 10000;

// Malformed JSON text.
class SyntaxError : public Error {
 public:
  SyntaxError(std::string message, std::size_t offset)
      : Error(std::move(message)), offset_(offset) {}
  // Byte offset of the offending character in the text.
  std::size_t Offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// Something other than white space after the value, in a strict decode.
class TrailingDataError : public Error {
 public:
  explicit TrailingDataError(std::size_t offset);
  std::size_t Offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

namespace detail {

// The integer types that JSON integers decode into (not bool and not the character types).
template <typename T>
concept Integer = std::integral<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
template <typename T>
concept NonBoolArithmetic = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

}  // namespace detail

class Value;
using Array = std::vector<Value>;
// Names in ascending byte order.
using Object = std::map<std::string, Value>;

// A free-form JSON value. Numbers are held as doubles. Copying, comparing, destroying and encoding
// do not recurse per level, so values as deep as the decoders accept are safe on small stacks.
class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <detail::NonBoolArithmetic N>
  Value(N n) noexcept : data_(static_cast<double>(n)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value& other);
  Value(Value&& other) noexcept : data_(std::move(other.data_)) { other.data_ = nullptr; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind GetKind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool IsNull() const noexcept { return GetKind() == Kind::Null; }
  bool IsBool() const noexcept { return GetKind() == Kind::Bool; }
  bool IsNumber() const noexcept { return GetKind() == Kind::Number; }
  bool IsString() const noexcept { return GetKind() == Kind::String; }
  bool IsArray() const noexcept { return GetKind() == Kind::Array; }
  bool IsObject() const noexcept { return GetKind() == Kind::Object; }

  // Each throws when the value is of another kind.
  bool GetBool() const;
  double GetNumber() const;
  const std::string& GetString() const;
  const Array& GetArray() const;
  Array& GetArray();
  const Object& GetObject() const;
  Object& GetObject();

  // The member called name of an object, or nullptr (also when this is not an object).
  const Value* Find(std::string_view name) const;

  // Deep equality; member order never matters since objects are sorted.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void dismantle() noexcept;
  void copyFrom(const Value& other);

  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data_;
};

// An embedded JSON value kept as its text. Decoding stores the value's text as it stands in the
// input ("null" for a null). Encoding rewrites it token by token: compacted (or laid out with the
// rest), strings decoded and written as the encoder writes strings, numbers exactly as written,
// repeated names kept. An empty Raw encodes as null.
class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string text) noexcept : text_(std::move(text)) {}
  const std::string& Text() const noexcept { return text_; }
  bool Empty() const noexcept { return text_.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  std::string text_;
};

struct DecodeOptions {
  // Unknown members of records are refused, and anything but white space after the value is a
  // TrailingDataError.
  bool strict = false;
  // Member names must be spelled exactly; otherwise a name that matches no member exactly
  // matches the first one equal to it without regard to ASCII letter case.
  bool exactNames = false;
  // Only the first value is read; whatever follows it is ignored.
  bool firstValue = false;
};

enum class Layout {
  Compact,
  // Two spaces per level, "name": value, {} and [] when empty.
  Indented,
};

// Marks a record member that is left out when empty: the empty string, false, 0, an empty list
// or map, an absent optional, a null Value, an empty Raw, or what JsonIsEmpty says.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

template <typename C, typename M, bool Omit>
struct MemberSpec {
  static constexpr bool kOmitEmpty = Omit;
  std::string_view name;
  M C::*member;
};

template <typename C, typename M>
constexpr MemberSpec<C, M, false> Member(std::string_view name, M C::*member) {
  return {name, member};
}
template <typename C, typename M>
constexpr MemberSpec<C, M, true> Member(std::string_view name, M C::*member, OmitEmpty) {
  return {name, member};
}
// The members of a record, in the order they are written.
template <typename... Members>
constexpr std::tuple<Members...> Fields(Members... members) {
  return {members...};
}

class Reader;
class Writer;

namespace detail {

template <typename T>
concept Record = requires {
  JsonFields(static_cast<const T*>(nullptr));
};
template <typename T>
concept DecodeHook = requires(Reader& r, T& v) {
  JsonDecode(r, v);
};
template <typename T>
concept EncodeHook = requires(Writer& w, const T& v) {
  JsonEncode(w, v);
};
template <typename T>
concept EmptyHook = requires(const T& v) {
  { JsonIsEmpty(v) } -> std::convertible_to<bool>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
inline constexpr bool kUnsupported = false;

template <Integer T>
constexpr std::string_view IntegerName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

// Index of the member called name: an exact match first, else (unless exact) the first match
// without regard to ASCII letter case; count when none matches.
std::size_t MatchName(const std::string_view* names, std::size_t count, std::string_view name,
                      bool exact);

template <typename Tuple>
std::size_t FindMember(const Tuple& fields, std::string_view name, bool exact) {
  return std::apply(
      [&](const auto&... m) -> std::size_t {
        if constexpr (sizeof...(m) == 0) {
          return 0;
        } else {
          const std::string_view names[] = {m.name...};
          return MatchName(names, sizeof...(m), name, exact);
        }
      },
      fields);
}

template <typename Tuple, typename F, std::size_t... I>
void VisitAt(const Tuple& fields, std::size_t index, F&& f, std::index_sequence<I...>) {
  ((index == I ? (f(std::get<I>(fields)), 0) : 0), ...);
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (EmptyHook<T>) {
    return JsonIsEmpty(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::is_same_v<T, double>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.Empty();
  } else {
    static_assert(kUnsupported<T>, "kOmitEmpty needs a type with an empty form (or JsonIsEmpty)");
    return false;
  }
}

}  // namespace detail

// Pulls one JSON value apart. The decoders drive it, and JsonDecode hooks use it to read their
// value. Every Read, Consume, Begin and Skip call skips the white space before its token; a call
// that finds another kind of value than it reads throws a decoding error naming the member.
class Reader {
 public:
  // Checks the syntax of the first value (and, unless options.strict or options.firstValue ask
  // otherwise, that only white space follows it) before anything is decoded.
  Reader(std::string_view text, DecodeOptions options = {});

  const DecodeOptions& Options() const noexcept { return options_; }

  // The kind of the next value, without reading it.
  Kind Peek();
  // Reads the next value when it is null.
  bool ConsumeNull();
  bool ReadBool();
  // Replaces out with the next string. Invalid UTF-8 and unpaired surrogate escapes become
  // U+FFFD.
  void ReadString(std::string& out);
  std::string ReadString();
  // The number literal as written.
  std::string_view ReadNumberText();
  double ReadNumber();
  // Only integer literals within T's range.
  template <detail::Integer T>
  T ReadInteger();
  Value ReadValue();
  Raw ReadRaw();
  void Skip();

  // An object: BeginObject, then NextMember until it returns false, reading (or skipping) each
  // member's value in between.
  void BeginObject();
  bool NextMember(std::string& name);
  // An array: BeginArray, then NextElement until it returns false, reading each element.
  void BeginArray();
  bool NextElement();

  // Decodes the next value into out by the rules of its type.
  template <typename T>
  void Decode(T& out);

  // Ends the read: the value must have been read completely; a strict read refuses what follows.
  void Finish();

  // Throws "cannot decode <next value> into <member> of type <typeName>".
  [[noreturn]] void CannotDecode(std::string_view typeName);

 private:
  struct Frame {
    bool object;
    bool first;
  };
  struct PathElement {
    std::string_view name;
    std::size_t index;
  };
  class PathGuard {
   public:
    PathGuard(Reader& r, std::string_view name) : r_(r) { r_.path_.push_back({name, kNoIndex}); }
    PathGuard(Reader& r, std::size_t index) : r_(r) { r_.path_.push_back({{}, index}); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;
    ~PathGuard() { r_.path_.pop_back(); }

   private:
    Reader& r_;
  };
  struct HookMark {
    std::size_t depth;
    std::size_t pos;
  };
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

  template <typename T>
  void decodeRecord(T& out);
  HookMark beginHook() const;
  void endHook(HookMark mark) const;

  std::size_t skipSpace(std::size_t p) const;
  std::size_t valueStart();
  void take();
  void beginContainer(bool object);
  // Where the next member or element of the innermost container starts, past its comma; kNoIndex
  // at the container's end, which closes it.
  std::size_t nextItem(bool object);
  std::string_view integerText(std::string_view typeName);
  [[noreturn]] void numberError(std::string_view literal, std::string_view typeName) const;
  [[noreturn]] void unknownMember(std::string_view name) const;
  // The member path, with last appended when given.
  std::string pathText(const std::string_view* last = nullptr) const;
  std::string where() const;

  std::size_t scanValue(std::size_t p, std::size_t depth) const;
  std::size_t scanString(std::size_t p, std::string* out) const;
  std::size_t scanNumber(std::size_t p) const;
  std::size_t scanLiteral(std::size_t p, std::string_view word) const;
  [[noreturn]] void syntaxError(std::size_t p) const;
  [[noreturn]] void depthError(std::size_t p) const;

  std::string_view text_;
  DecodeOptions options_;
  std::size_t pos_ = 0;
  // End of the first value; the decoding never looks past it.
  std::size_t limit_ = 0;
  bool expectValue_ = true;
  std::vector<Frame> frames_;
  std::vector<PathElement> path_;
};

// Builds one JSON text. The encoders drive it, and JsonEncode hooks use it to write their value.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : indented_(layout == Layout::Indented) {}

  void WriteNull();
  void WriteBool(bool b);
  // Shortest round-trip form; NaN and infinities are refused.
  void WriteNumber(double d);
  template <detail::Integer T>
  void WriteInteger(T n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    writeScalar(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  }
  void WriteString(std::string_view s);
  // One valid JSON value; an invalid text is refused.
  void WriteRaw(std::string_view json);

  void BeginObject();
  void WriteName(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();

  template <typename T>
  void Encode(const T& value);

  // The finished text; exactly one complete value must have been written.
  std::string Take();

 private:
  struct Frame {
    bool object;
    std::size_t count;
  };
  struct HookMark {
    std::size_t depth;
    std::size_t count;
  };

  template <typename T>
  void encodeRecord(const T& value);
  HookMark beginHook() const;
  void endHook(HookMark mark) const;

  void beforeValue();
  void writeScalar(std::string_view text);
  void newline();
  void writeValue(const Value& value);

  bool indented_;
  std::string out_;
  std::vector<Frame> frames_;
  std::size_t topCount_ = 0;
  bool afterName_ = false;
};

// Encodes value: compact, or laid out as Layout::Indented describes.
template <typename T>
std::string Encode(const T& value, Layout layout = Layout::Compact) {
  Writer w(layout);
  w.Encode(value);
  return w.Take();
}

// Decodes text into out, which keeps whatever the text does not set (and may be partly filled
// when decoding fails). By default the lenient rules: unknown members ignored, the last of
// duplicated members winning, and the whole text one value with only white space around it.
template <typename T>
void Decode(std::string_view text, T& out, const DecodeOptions& options = {}) {
  Reader r(text, options);
  r.Decode(out);
  r.Finish();
}

// Unknown record members refused; a TrailingDataError for anything but white space after the
// value.
template <typename T>
void DecodeStrict(std::string_view text, T& out) {
  Decode(text, out, DecodeOptions{.strict = true});
}

// Lenient, from the first value only; what follows it is ignored.
template <typename T>
void DecodeFirst(std::string_view text, T& out) {
  Decode(text, out, DecodeOptions{.firstValue = true});
}

// The whole text as a free-form value (lenient).
Value Parse(std::string_view text);

// Whether text is one JSON value with only white space around it.
bool Valid(std::string_view text);

// A valid JSON text without its insignificant white space; everything else is kept byte for byte.
std::string Compact(std::string_view text);

// ---- implementation of the templates ----

template <detail::Integer T>
T Reader::ReadInteger() {
  constexpr std::string_view typeName = detail::IntegerName<T>();
  std::string_view text = integerText(typeName);
  T n{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) numberError(text, typeName);
  return n;
}

template <typename T>
void Reader::Decode(T& out) {
  if constexpr (detail::DecodeHook<T>) {
    HookMark mark = beginHook();
    JsonDecode(*this, out);
    endHook(mark);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!ConsumeNull()) ReadString(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!ConsumeNull()) out = ReadBool();
  } else if constexpr (detail::Integer<T>) {
    if (!ConsumeNull()) out = ReadInteger<T>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!ConsumeNull()) out = ReadNumber();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = ReadValue();
  } else if constexpr (std::is_same_v<T, Raw>) {
    out = ReadRaw();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (ConsumeNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Decode(*out);
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    if (ConsumeNull()) return;
    BeginArray();
    for (std::size_t i = 0; NextElement(); ++i) {
      PathGuard guard(*this, i);
      typename T::value_type element{};
      Decode(element);
      out.push_back(std::move(element));
    }
  } else if constexpr (detail::IsStringMap<T>::value) {
    out.clear();
    if (ConsumeNull()) return;
    BeginObject();
    std::string key;
    while (NextMember(key)) {
      typename T::mapped_type element{};
      {
        PathGuard guard(*this, key);
        Decode(element);
      }
      out.insert_or_assign(std::move(key), std::move(element));
    }
  } else if constexpr (detail::Record<T>) {
    decodeRecord(out);
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON decoding for this type");
  }
}

template <typename T>
void Reader::decodeRecord(T& out) {
  if (ConsumeNull()) return;
  const auto fields = JsonFields(static_cast<const T*>(nullptr));
  constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  BeginObject();
  std::string name;
  while (NextMember(name)) {
    std::size_t index = detail::FindMember(fields, name, options_.exactNames);
    if (index >= count) {
      if (options_.strict) unknownMember(name);
      Skip();
      continue;
    }
    detail::VisitAt(
        fields,
        index,
        [&](const auto& m) {
          PathGuard guard(*this, m.name);
          Decode(out.*(m.member));
        },
        std::make_index_sequence<count>());
  }
}

template <typename T>
void Writer::Encode(const T& value) {
  if constexpr (detail::EncodeHook<T>) {
    HookMark mark = beginHook();
    JsonEncode(*this, value);
    endHook(mark);
  } else if constexpr (std::is_same_v<T, bool>) {
    WriteBool(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    WriteString(value);
  } else if constexpr (detail::Integer<T>) {
    WriteInteger(value);
  } else if constexpr (std::is_same_v<T, double>) {
    WriteNumber(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    writeValue(value);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (value.Empty()) {
      WriteNull();
    } else {
      WriteRaw(value.Text());
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      Encode(*value);
    } else {
      WriteNull();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& element : value) Encode(static_cast<const typename T::value_type&>(element));
    EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    BeginObject();
    for (const auto& [name, element] : value) {
      WriteName(name);
      Encode(element);
    }
    EndObject();
  } else if constexpr (detail::Record<T>) {
    encodeRecord(value);
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON encoding for this type");
  }
}

template <typename T>
void Writer::encodeRecord(const T& value) {
  const auto fields = JsonFields(static_cast<const T*>(nullptr));
  BeginObject();
  std::apply(
      [&](const auto&... m) {
        (
            [&](const auto& field) {
              const auto& member = value.*(field.member);
              if constexpr (std::remove_cvref_t<decltype(field)>::kOmitEmpty) {
                if (detail::IsEmpty(member)) return;
              }
              WriteName(field.name);
              Encode(member);
            }(m),
            ...);
      },
      fields);
  EndObject();
}

}  // namespace molv::json
