/*
 * Small helpers for request bodies and paths: JSON null for empty text, splitting at commas, a
 * check for digests and a page cursor appended as an escaped query.
 */
#include "operator/request_body.h"

#include "core/encoding.h"

namespace molv::op {

json::Raw textOrNull(const std::string& s) { return s.empty() ? json::Raw("null") : raw(s); }

std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    auto comma = text.find(',');
    // When no comma is left, substr(0, npos) takes the rest, so "a," ends with an empty second
    // part.
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

bool isDigest(std::string_view text) { return encoding::IsLowerHex(text, 64); }

std::string withCursor(std::string path, const std::string& cursor) {
  if (!cursor.empty()) path += "?cursor=" + encoding::QueryEscape(cursor);
  return path;
}

}  // namespace molv::op
