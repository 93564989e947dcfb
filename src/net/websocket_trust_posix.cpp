/*
 * Points an OpenSSL context at the platform's default trusted certificates, throwing and clearing
 * OpenSSL's error queue if they cannot be loaded.
 */
#include <openssl/err.h>

#include "core/error.h"
#include "net/internal/websocket_trust.h"

namespace molv::net {

void loadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    throw Error("websocket: cannot load the system's trusted certificates");
  }
}

}  // namespace molv::net
