#include "cmd/molv/direct.h"

#include <iostream>

#include "core/error.h"
#include "core/flags.h"
#include "platform/process_args.h"

namespace molv {

void directRequest(std::span<const std::string> words) {
  flags::FlagSet set("molv", std::cerr);
  std::string url, method, path, data, output;
  set.String(&url, "url", platform::Getenv("MOLVEX_URL").value_or(""), "Coordinator origin");
  set.String(&method, "method", "GET", "HTTP method");
  set.String(&path, "path", "", "API path beginning /v1/");
  set.String(&data, "data", "", "JSON request file");
  set.String(&output, "output", "", "Save response to a new private file instead of stdout");
  // A help request is returned like any other parse error: the run ends with status 1.
  set.Parse(words);
  throw Error("direct API requests are not available in this build");
}

}  // namespace molv
