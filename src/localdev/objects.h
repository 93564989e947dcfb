#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "devwire/records.h"
#include "localdev/layout.h"
#include "platform/file.h"

// The content-address operations of local deployments and the reads and compression they share.
namespace molv::localdev {

// "sha256:" and the 64 lower-case hexadecimal digits of the bytes' SHA-256, and their length.
devwire::Object identity(std::string_view bytes);

// Writes bytes to the file named by their digest's hexadecimal digits in dir, private (0600),
// replacing a file of that name.
LocalObject saveObject(const std::string& dir, std::string_view bytes);

// A file read that first asks the context, so that a long read stops once the context ends.
class contextReader {
 public:
  contextReader(const Context& ctx, platform::File& file) : ctx_(ctx), file_(file) {}
  std::size_t Read(std::span<std::byte> buffer) {
    ctx_.Check();
    return file_.Read(buffer);
  }

 private:
  const Context& ctx_;
  platform::File& file_;
};

// The gzip copy of data: zlib's deflate at its default level behind a fixed header (no name, time
// 0, unknown system), so that the same bytes always give the same copy on every system. The copy
// is built in place and never moves while it grows: after each step progress, when set, is shown
// all of it written so far, the last time whole.
std::string gzipCopy(const Context& ctx, std::string_view data,
                     const std::function<void(std::string_view)>& progress = {});

}  // namespace molv::localdev
