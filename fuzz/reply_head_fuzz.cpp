// A reply's status line and header lines come from whatever answers: reading them must never fail
// in an unexpected way, no value may carry a line break or NUL to a caller, and a head written back
// in the plain form reads to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "net/internal/reply_head.h"

namespace {

using molv::net::ReplyHead;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool clean(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

bool trimmed(std::string_view s) {
  return s.empty() ||
         (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
}

// Lines as curl hands them over: each with its LF.
ReplyHead read(std::string_view text) {
  ReplyHead head;
  while (!text.empty()) {
    auto end = text.find('\n');
    end = end == text.npos ? text.size() : end + 1;
    head.addLine(text.substr(0, end));
    text.remove_prefix(end);
  }
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto head = read(std::string_view(reinterpret_cast<const char*>(data), size));
  check(head.status >= 0 && head.status <= 999);
  check(!head.done || head.status >= 200);
  check(clean(head.reason) && trimmed(head.reason));
  for (const auto& h : head.headers) {
    check(clean(h.name) && h.name.find(':') == std::string::npos);
    check(clean(h.value) && trimmed(h.value));
  }

  std::string written;
  if (head.status != 0) {
    char code[4];
    std::snprintf(code, sizeof code, "%03d", head.status);
    written += "HTTP/1.1 " + std::string(code) + " " + head.reason + "\r\n";
  }
  for (const auto& h : head.headers) written += h.name + ": " + h.value + "\r\n";
  if (head.done) written += "\r\n";
  const auto again = read(written);
  check(again.status == head.status && again.done == head.done);
  if (head.status != 0) check(again.reason == head.reason);
  check(again.headers.size() == head.headers.size());
  for (std::size_t i = 0; i < head.headers.size(); ++i) {
    check(again.headers[i].name == head.headers[i].name);
    check(again.headers[i].value == head.headers[i].value);
  }
  return 0;
}
