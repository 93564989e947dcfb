// Frames come from the relay and the device: decode each message as the stream does, and run a
// sequence of them through the stream, which must never deliver more than the budget nor bytes
// other than those of the accepted chunks, in order.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "remoteclient/session.h"

namespace {

namespace remoteclient = molv::remoteclient;
using molv::Context;

const std::string kID = "s-0123456789abcdef0123456789abcdef0123";

// Hands out the messages, then fails as a closed connection does.
class Script final : public molv::net::WebSocket {
 public:
  explicit Script(std::deque<std::string> m) : messages_(std::move(m)) {}
  std::string Read(const Context&) override {
    if (messages_.empty()) throw molv::Error("closed");
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  void Write(const Context&, std::string_view) override {}
  void Close() override {}

 private:
  std::deque<std::string> messages_;
};

class Collect final : public remoteclient::Output {
 public:
  void Write(std::string_view data) override { bytes += data; }
  void Close() override {}
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::deque<std::string> messages;
  // What a correct stream delivers: the data of accepted chunks in sequence, once ready.
  std::string expected;
  bool ready = false, stop = false;
  std::int64_t next = 1;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string message(text.substr(start, end - start));
    start = end + 1;
    messages.push_back(message);
    if (stop) continue;
    try {
      const molv::protocol::Frame f = remoteclient::decodeFrame(message);
      if (f.Type != "support" || !f.Support || f.Support->ID != kID) {
        stop = true;
        continue;
      }
      const auto& s = *f.Support;
      if (s.Op == "ready") {
        stop = ready;
        ready = true;
      } else if (s.Op == "data") {
        std::string bytes;
        try {
          bytes = molv::encoding::Base64DecodeCanonical(s.Data);
        } catch (const molv::Error&) {
          stop = true;
          continue;
        }
        if (!ready || s.Seq != next || bytes.empty() || bytes.size() > 4096 ||
            expected.size() + bytes.size() > 8192) {
          stop = true;
          continue;
        }
        expected += bytes;
        ++next;
      } else if (s.Op != "waiting") {
        stop = true;
      }
    } catch (const molv::Error&) {
      stop = true;
    }
  }
  remoteclient::Session session;
  session.grant.ID = kID;
  session.grant.Kind = "logs";
  session.grant.MaxBytes = 8192;
  session.grant.ExpiresAt = 32503680000000;  // the year 3000
  session.conn = std::make_unique<Script>(std::move(messages));
  Collect output;
  try {
    session.Run(Context::Background(), nullptr, output);
  } catch (const molv::Error&) {
  }
  if (output.bytes != expected) __builtin_trap();
  return 0;
}
