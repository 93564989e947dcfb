// The sign-in callback's target and query come from any local process: decoding must never fail
// in an unexpected way, and what the escaping functions write must decode back to the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/query.h"

namespace {

namespace encoding = molv::encoding;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto mark = input.find('?');
  const auto path = encoding::PathUnescape(input.substr(0, mark));
  const auto query = encoding::ParseQuery(mark == std::string_view::npos ? std::string_view{}
                                                                         : input.substr(mark + 1));
  if (path) check(path->size() <= mark);
  if (query) {
    // Every name and value written back with the escaping functions parses to the same query.
    std::string rebuilt;
    for (const auto& [name, value] : *query) {
      if (!rebuilt.empty()) rebuilt += '&';
      rebuilt += encoding::QueryEscape(name) + "=" + encoding::QueryEscape(value);
    }
    const auto again = encoding::ParseQuery(rebuilt);
    check(again && *again == *query);
  }
  check(encoding::QueryUnescape(encoding::QueryEscape(input)) == std::string(input));
  check(encoding::PathUnescape(encoding::PathEscape(input)) == std::string(input));
  return 0;
}
