#include "cmd/molv/direct.h"

#include <iostream>

#include "core/error.h"
#include "core/flags.h"
#include "core/json.h"
#include "core/url.h"
#include "platform/file.h"
#include "platform/process_args.h"

namespace molv {

namespace {

constexpr std::size_t kRequestLimit = 48 * 1024;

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
  throw Error("direct API requests are not available in this build");
}

}  // namespace molv
