#pragma once

// The status line and header lines of a reply, read one line at a time as curl hands them over.

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace molv::net {

struct ReplyHead {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  // The final reply's blank line has been read; what follows is body or trailers.
  bool done = false;

  // One line with its line ending, if any. A new status line starts the reply afresh (interim
  // replies such as 100 Continue come first); a line that starts with white space continues the
  // header before it; a line without a colon, or whose name holds a CR, LF or NUL, is passed over.
  // Values and the reason phrase never hold a CR, LF or NUL: each becomes a space.
  void addLine(std::string_view line);
};

}  // namespace molv::net
