#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace molv::net {

// The proxy that a request to url goes through, from the environment with the conventional rules:
// HTTPS_PROXY (or https_proxy) for https URLs, HTTP_PROXY (or http_proxy) for http URLs, none for
// other schemes. NO_PROXY (or no_proxy) is a comma-separated list of exclusions: "*" for every
// host, a domain that also covers its subdomains ("example.com"; ".example.com" and "*.example.com"
// cover only subdomains), an IP address, an IP range in CIDR form, each optionally with a ":port"
// (IPv6 in brackets). The loopback hosts (localhost, 127.0.0.0/8, ::1) never go through a proxy. A
// proxy value without a scheme is taken as "http://" plus the value. Throws molv::Error when url
// does not parse, and when the proxy that applies is not a URL with a host and a scheme of http,
// https, socks4, socks4a, socks5 or socks5h; that text names the proxy only through RedactProxy.
std::optional<std::string> ProxyFor(std::string_view url);

// A proxy value as an error text may show it: a password in its user information becomes "***".
// Proxy values carry no path, so everything before the last "@" counts as user information, even
// where a URL parser would disagree. Quote the result: the value may hold control characters.
std::string RedactProxy(std::string_view proxy);

}  // namespace molv::net
