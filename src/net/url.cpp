/*
 * Narrows url::Parse to request URLs, requiring an http or https scheme and a host, which it
 * lowercases. It also picks the port to dial: the written port, else 443 for https and 80
 * otherwise.
 */
#include "net/url.h"

#include "core/ascii.h"
#include "core/error.h"
#include "core/text.h"

namespace molv::net {

url::URL parseRequestURL(std::string_view text) {
  url::URL u = url::Parse(text);
  if (u.Scheme != "http" && u.Scheme != "https") {
    throw Error("unsupported protocol scheme " + text::Quote(u.Scheme));
  }
  if (!u.HasAuthority || u.Host.empty()) throw Error("http: no Host in request URL");
  u.Host = ascii::ToLower(u.Host);
  return u;
}

std::string effectivePort(const url::URL& u) {
  if (!u.Port.empty()) return u.Port;
  return u.Scheme == "https" ? "443" : "80";
}

}  // namespace molv::net
