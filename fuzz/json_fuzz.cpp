// Feeds arbitrary bytes to the JSON decoders, checks that they agree with each other and with
// Valid, and that whatever they accept re-encodes to text that decodes to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace {

namespace json = molv::json;

// Member tables stay one line per member.
// clang-format off
struct Item {
  std::string Name;
  std::int64_t Count = 0;
};
inline constexpr auto JsonFields(const Item*) {
  return json::Fields(json::Member("name", &Item::Name),
                      json::Member("count", &Item::Count, json::kOmitEmpty));
}

struct Sample {
  std::string Name;
  bool Flag = false;
  std::int64_t Count = 0;
  std::uint8_t Small = 0;
  double Ratio = 0;
  std::optional<Item> One;
  std::vector<Item> Items;
  std::map<std::string, json::Value> Extra;
  json::Value Any;
  json::Raw Text;
};
inline constexpr auto JsonFields(const Sample*) {
  return json::Fields(json::Member("name", &Sample::Name),
                      json::Member("flag", &Sample::Flag, json::kOmitEmpty),
                      json::Member("count", &Sample::Count),
                      json::Member("small", &Sample::Small, json::kOmitEmpty),
                      json::Member("ratio", &Sample::Ratio),
                      json::Member("one", &Sample::One, json::kOmitEmpty),
                      json::Member("items", &Sample::Items),
                      json::Member("extra", &Sample::Extra, json::kOmitEmpty),
                      json::Member("any", &Sample::Any),
                      json::Member("text", &Sample::Text, json::kOmitEmpty));
}

// clang-format on

// Indented text grows with the square of the depth; deep inputs are checked compact only.
constexpr std::size_t kIndentedLimit = 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
std::optional<T> tryDecode(std::string_view text, const json::DecodeOptions& options) {
  T out;
  try {
    json::Decode(text, out, options);
  } catch (const molv::Error&) {
    return std::nullopt;
  }
  return out;
}

// Our own output must decode strictly into the same record and encode to the same text.
std::string recordRoundTrip(const Sample& s, bool indented) {
  std::string text = json::Encode(s);
  Sample back;
  json::DecodeStrict(text, back);
  check(json::Encode(back) == text);
  if (indented) {
    Sample again;
    json::DecodeStrict(json::Encode(s, json::Layout::Indented), again);
    check(json::Encode(again) == text);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool indented = size <= kIndentedLimit;

  // A valid text fails to decode only by its content (a number beyond a double), never by syntax.
  bool valid = json::Valid(text);
  std::optional<json::Value> value;
  try {
    value = json::Parse(text);
  } catch (const json::SyntaxError&) {
    check(!valid);
  } catch (const molv::Error&) {
    check(valid);
  }
  if (value) {
    check(valid);
    check(json::Parse(json::Encode(*value)) == *value);
    if (indented) check(json::Parse(json::Encode(*value, json::Layout::Indented)) == *value);
    check(json::Parse(json::Compact(text)) == *value);

    json::Raw raw;
    json::Decode(text, raw);
    check(json::Parse(json::Encode(raw)) == *value);
  }

  auto lenient = tryDecode<Sample>(text, {});
  auto strict = tryDecode<Sample>(text, {.strict = true});
  auto exact = tryDecode<Sample>(text, {.strict = true, .exactNames = true});
  auto first = tryDecode<Sample>(text, {.firstValue = true});
  // Lenient decoding of the whole text implies a valid text; the stricter modes accept less.
  if (lenient) check(valid && first.has_value());
  if (strict) check(lenient.has_value());
  if (exact) check(strict.has_value());

  std::optional<std::string> lenientText;
  if (lenient) lenientText = recordRoundTrip(*lenient, indented);
  if (strict) check(recordRoundTrip(*strict, indented) == *lenientText);
  if (exact) check(recordRoundTrip(*exact, indented) == *lenientText);
  if (first) {
    std::string firstText = recordRoundTrip(*first, indented);
    if (lenient) check(firstText == *lenientText);
  }
  return 0;
}
