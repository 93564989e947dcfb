#pragma once

// Package-internal: the system's trusted roots for connections that OpenSSL makes itself.

#include <openssl/ssl.h>

namespace molv::net {

// Adds the system's trusted root certificates to ctx: OpenSSL's default locations on POSIX, the
// certificate store's root certificates on Windows.
void loadSystemRoots(SSL_CTX* ctx);

}  // namespace molv::net
