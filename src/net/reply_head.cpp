#include "net/internal/reply_head.h"

#include <algorithm>
#include <string>

#include "core/ascii.h"

namespace molv::net {

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isBreak(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// A field value or reason phrase without its line ending and surrounding white space. A CR, LF or
// NUL inside it becomes a space, so that no caller ever sees a line break or a cut-off text.
std::string fieldText(std::string_view raw) {
  std::string text(trimOWS(raw));
  std::replace_if(text.begin(), text.end(), isBreak, ' ');
  return std::string(trimOWS(text));
}

}  // namespace

void ReplyHead::addLine(std::string_view line) {
  if (done) return;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    auto space = line.find(' ');
    status = 0;
    reason.clear();
    headers.clear();
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::string_view code = line.substr(space + 1, 3);
      if (ascii::IsDigits(code)) {
        status = std::stoi(std::string(code));
      }
      reason = fieldText(line.substr(space + 4));
    }
    return;
  }
  if (trimOWS(line).empty()) {
    // The end of an interim reply's headers (100 Continue and the like) is not the end of ours.
    if (status >= 200) done = true;
    return;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    std::string more = fieldText(line);
    if (more.empty()) return;
    auto& value = headers.back().value;
    if (!value.empty()) value += ' ';
    value += more;
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  // Such a name matches no header anyone asks for; the line is passed over like one without a
  // colon.
  if (std::any_of(name.begin(), name.end(), isBreak)) return;
  headers.push_back({std::string(name), fieldText(line.substr(colon + 1))});
}

}  // namespace molv::net
