#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/context.h"
#include "core/json.h"
#include "net/http.h"
#include "operator/profile.h"

namespace molv::op {

// A reply of status 300 or more from the management API. Message is the reply's "error" member
// exactly as the service wrote it, else the standard reason phrase of the status.
class APIError : public Error {
 public:
  APIError(int status, std::string message);
  int Status() const noexcept { return status_; }
  const std::string& Message() const noexcept { return message_; }

 private:
  int status_;
  std::string message_;
};

// Checks a management (or browser) origin: https, or http on a loopback host, and nothing after
// the authority.
void Origin(std::string_view origin);

// The road to the management API: a profile's origin, team and token, and optionally an HTTP
// client of the caller's (else each call makes one that refuses every redirect).
struct Client {
  Profile profile;
  net::Client* HTTP = nullptr;

  // One exchange: method and path below the team (empty, or beginning with "/", perhaps with a
  // query). in, when given, is sent as compact JSON; out, when given, receives the decoded reply.
  template <typename Out = std::nullptr_t, typename In = std::nullptr_t>
  void Request(const Context& ctx, std::string_view method, std::string_view path,
               const In* in = nullptr, Out* out = nullptr) const {
    std::function<std::string()> encode;
    if constexpr (!std::is_same_v<In, std::nullptr_t>) {
      if (in) encode = [in] { return json::Encode(*in); };
    }
    auto reply = exchange(ctx, method, path, encode);
    if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
      if (out) decodeReply(reply, [&](std::string_view text) { json::Decode(text, *out); });
    }
  }
  // A reply without a request body: Request(ctx, "GET", "/me", nullptr, &out).
  template <typename Out>
  void Request(const Context& ctx, std::string_view method, std::string_view path, std::nullptr_t,
               Out* out) const {
    Request<Out, std::nullptr_t>(ctx, method, path, nullptr, out);
  }

 private:
  // encode, when set, gives the request body; it runs after the checks of origin, team and path.
  std::string exchange(const Context& ctx, std::string_view method, std::string_view path,
                       const std::function<std::string()>& encode) const;
  static void decodeReply(const std::string& reply,
                          const std::function<void(std::string_view)>& decode);
};

}  // namespace molv::op
