/*
 * Sends one management API request. It checks the profile's origin, team, token and path, then
 * builds the URL below the team and caps both bodies. A reply of status 300 or more becomes an
 * APIError. The templated Request in the header encodes its body through exchange and decodes the
 * reply through decodeReply, which turns any decoding Error into one generic message.
 */
#include "operator/client.h"

#include "core/url.h"
#include "operator/patterns.h"

namespace molv::op {

// The exception text carries both status and message: 404 with "not found" gives "request failed
// (404): not found", while message_ keeps only the bare text.
APIError::APIError(int status, std::string message)
    : Error("request failed (" + std::to_string(status) + "): " + message),
      status_(status),
      message_(std::move(message)) {}

// Maps each result of url::CheckOrigin either to a return or to its own Error.
void Origin(std::string_view origin) {
  switch (url::CheckOrigin(origin)) {
    case url::OriginCheck::Ok:
      return;
    case url::OriginCheck::Invalid:
      throw Error("invalid management origin");
    case url::OriginCheck::NeedsHTTPS:
      throw Error("management requires HTTPS except on loopback");
  }
}

namespace {

constexpr std::size_t kRequestLimit = 48 * 1024;
constexpr std::size_t kReplyLimit = 256 * 1024;

struct serviceError {
  std::string error;
};

constexpr auto JsonFields(const serviceError*) {
  return json::Fields(json::Member("error", &serviceError::error));
}

}  // namespace

std::string Client::exchange(const Context& ctx, std::string_view method, std::string_view path,
                             const std::function<std::string()>& encode) const {
  Origin(profile.URL);
  if (!resourceIDPattern().Match(profile.Team) || profile.Token.empty()) {
    throw Error("team and credential required; use molv login");
  }
  // A path must be empty or start with "/", and it may not hold "#", CR or LF, so it stays below
  // the team and carries no fragment or line break.
  if ((!path.empty() && path[0] != '/') || path.find_first_of("#\r\n") != std::string_view::npos) {
    throw Error("invalid management path");
  }
  std::optional<std::string> body;
  if (encode) body = encode();
  // The limit is 48 × 1024 = 49152 bytes, and encoding runs only after the checks above.
  if (body && body->size() > kRequestLimit) throw Error("request exceeds 48 KiB");

  net::Request req(std::string(method),
                   profile.URL + "/v1/organizations/" + profile.Team + std::string(path),
                   body.value_or(""));
  req.AddHeader("Authorization", "Bearer " + profile.Token);
  if (body) req.AddHeader("Content-Type", "application/json");

  // Without a caller's client, one is built for this call only and lives in own until return; it
  // refuses redirects with a message that names management.
  std::optional<net::Client> own;
  net::Client* http = HTTP;
  if (!http) {
    net::ClientOptions options;
    options.redirectRefusal = "management redirect refused";
    http = &own.emplace(std::move(options));
  }
  auto resp = http->Do(ctx, req);
  // At most 256 KiB (262144 bytes) is read, and overLimit marks a longer reply, which is refused
  // rather than truncated.
  auto reply = resp.ReadBody(kReplyLimit);
  if (reply.overLimit) throw Error("response exceeds 256 KiB");
  if (resp.Status() >= 300) {
    serviceError e;
    try {
      json::Decode(reply.bytes, e);
    } catch (const Error&) {
      // An error page that is not JSON still yields the status's own text.
    }
    // An empty or missing "error" member falls back to the reason phrase, so a 503 with a non-JSON
    // body gives StatusText(503).
    throw APIError(resp.Status(), e.error.empty() ? net::StatusText(resp.Status()) : e.error);
  }
  return std::move(reply.bytes);
}

void Client::decodeReply(const std::string& reply,
                         const std::function<void(std::string_view)>& decode) {
  try {
    decode(reply);
  } catch (const Error&) {
    throw Error("invalid management response");
  }
}

}  // namespace molv::op
