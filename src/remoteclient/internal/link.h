#pragma once

// Package-internal: what the direct and the USB links share, the operator side's fresh identity
// and its TLS settings.

#include <string>

#include "net/http.h"

namespace molv::remoteclient {

// A fresh Ed25519 key pair of one opening, never stored.
struct linkKey {
  std::string Seed;
  std::string Public;
};
linkKey freshLinkKey();

// TLS 1.3 with the key's self-signed client certificate; the device's chain and name are not
// verified: the caller's peer check decides.
net::TLSConfig linkTLS(const linkKey& key);

}  // namespace molv::remoteclient
