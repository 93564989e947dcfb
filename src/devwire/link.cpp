/*
 * Shared pieces of a direct device link: checking a host string, holding the peer's certificate to
 * the pinned Ed25519 key, and building the https URL.
 */
#include "devwire/link.h"

#include <re2/re2.h>

#include "core/error.h"
#include "core/url.h"
#include "crypto/x509.h"

namespace molv::devwire {

bool ValidDeviceHost(std::string_view host) {
  // The first character is a letter or digit, followed by up to 252 letters, digits, dots or
  // hyphens, so 1 to 253 characters in all. A colon never matches, so IPv6 passes only through
  // ParseIP.
  static const RE2 pattern("[a-zA-Z0-9][a-zA-Z0-9.-]{0,252}");
  return url::ParseIP(host).has_value() || RE2::FullMatch(host, pattern);
}

void CheckDevicePeer(std::span<const std::string> chain, std::string_view pin) {
  // The count is checked before any key, so an empty chain or one with extra certificates is
  // refused even if it holds the right key.
  if (chain.size() != 1) throw Error("device identity missing");
  // For an unreadable or non-Ed25519 certificate, nullopt never equals the pin, so it counts as a
  // mismatch.
  if (crypto::CertificateEd25519Key(chain[0]) != pin) {
    throw Error("device identity does not match Molvex");
  }
}

std::string DeviceURL(std::string_view host, std::int64_t port, std::string_view path) {
  std::string url = "https://";
  if (host.find(':') != std::string_view::npos) {
    url += "[" + std::string(host) + "]";
  } else {
    url += host;
  }
  // The port is written in decimal and the path is appended unchanged.
  return url + ":" + std::to_string(port) + std::string(path);
}

}  // namespace molv::devwire
