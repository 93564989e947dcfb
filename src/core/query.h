#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Reading what the escaping functions of core/encoding.h write: percent-decoding and URL queries.
namespace molv::encoding {

// Decodes %XX escapes (either letter case) of a path; nullopt for a bad or cut-short escape.
std::optional<std::string> PathUnescape(std::string_view text);
// As PathUnescape, and "+" is a space, as in a query name or value.
std::optional<std::string> QueryUnescape(std::string_view text);

// The values of a query ("a=1&b=2&a=3", without the "?") by name, in order within each name.
// Empty parts are skipped and a part without "=" has an empty value. nullopt when any part has a
// bad escape or a semicolon, which is no separator here.
std::optional<std::multimap<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace molv::encoding
