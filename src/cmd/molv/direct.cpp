#include "cmd/molv/direct.h"

#include <chrono>
#include <iostream>

#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/json.h"
#include "core/url.h"
#include "net/http.h"
#include "operator/client.h"
#include "operator/output.h"
#include "platform/file.h"
#include "platform/process_args.h"
#include "platform/stream.h"

namespace molv {

namespace {

constexpr std::size_t kRequestLimit = 48 * 1024;
constexpr std::size_t kReplyLimit = 256 * 1024;

void checkOrigin(const std::string& origin) {
  switch (url::CheckOrigin(origin)) {
    case url::OriginCheck::Ok:
      return;
    case url::OriginCheck::Invalid:
      throw Error("invalid API origin");
    case url::OriginCheck::NeedsHTTPS:
      throw Error("API requires HTTPS except on loopback");
  }
}

// The request file is an ordinary input, read through its bound.
std::string readRequestFile(const std::string& path) {
  auto read = platform::ReadBounded(path, kRequestLimit);
  if (read.OverLimit || !json::Valid(read.Data)) throw Error("invalid or oversized request JSON");
  return std::move(read.Data);
}

}  // namespace

void directRequest(std::span<const std::string> words) {
  flags::FlagSet set("molv", std::cerr);
  std::string origin, method, path, data, output;
  set.String(&origin, "url", platform::Getenv("MOLVEX_URL").value_or(""), "Coordinator origin");
  set.String(&method, "method", "GET", "HTTP method");
  set.String(&path, "path", "", "API path beginning /v1/");
  set.String(&data, "data", "", "JSON request file");
  set.String(&output, "output", "", "Save response to a new private file instead of stdout");
  // A help request is returned like any other parse error: the run ends with status 1. Words left
  // after the options are ignored.
  set.Parse(words);

  checkOrigin(origin);
  if (!path.starts_with("/v1/") || path.find_first_of("?#") != std::string::npos) {
    throw Error("expected /v1/ path");
  }
  std::string body;
  if (!data.empty()) body = readRequestFile(data);

  // No interrupt handling of its own: Ctrl+C ends the process at once.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  net::Request req(method, origin + path, body);
  req.AddHeader("Content-Type", "application/json");
  req.AddHeader("Authorization", "Bearer " + platform::Getenv("MOLVEX_TOKEN").value_or(""));
  net::ClientOptions options;
  options.redirectRefusal = "redirect refused";
  net::Client client(std::move(options));
  auto resp = client.Do(ctx, req);
  auto reply = resp.ReadBody(kReplyLimit);
  if (reply.overLimit) throw Error("response too large");
  if (resp.Status() >= 300) {
    throw Error("request failed (" + std::to_string(resp.Status()) + "): " + reply.bytes);
  }
  reply.bytes += '\n';
  if (output.empty()) return platform::WriteStream(std::cout, reply.bytes);
  // The reply may carry a freshly minted credential: it goes into a new private file.
  op::writePrivateOutput(output, [&] { return reply.bytes; });
}

}  // namespace molv
