// The proxy rules read HTTPS_PROXY, HTTP_PROXY and NO_PROXY from the environment, which anyone
// starting the program controls. The input is three lines: the request URL, the proxy value and
// the exclusion list. Loopback hosts are never proxied, more exclusions never bring a proxy back,
// and "*" excludes everything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/proxy.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string_view nextLine(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

// Environment values cannot hold a NUL byte.
std::string envText(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

std::optional<std::optional<std::string>> proxyWith(const std::string& url,
                                                    const std::string& noProxy) {
  setenv("NO_PROXY", noProxy.c_str(), 1);
  try {
    return molv::net::ProxyFor(url);
  } catch (const molv::Error&) {
    return std::nullopt;  // the URL does not parse
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : {"https_proxy", "http_proxy", "no_proxy"}) unsetenv(name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string url(nextLine(rest));
  std::string proxy = envText(nextLine(rest));
  std::string noProxy = envText(rest);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  setenv("HTTP_PROXY", proxy.c_str(), 1);

  auto chosen = proxyWith(url, noProxy);
  if (!chosen) return 0;
  if (*chosen) {
    // The value as given, or with "http://" put in front of a bare host.
    check(**chosen == proxy || **chosen == "http://" + proxy);
    check((*chosen)->find("://") != std::string::npos);
  } else {
    check(!proxyWith(url, noProxy + ",other.example,10.0.0.0/8")->has_value());
  }
  check(!proxyWith(url, noProxy + ",*")->has_value());
  check(!proxyWith(url, "* ," + noProxy)->has_value());

  // Without exclusions the proxy value is read, and a bad one is refused then; one that was
  // already used stays the same.
  auto none = proxyWith(url, "");
  if (*chosen) check(none.has_value() && *none == *chosen);
  return 0;
}
