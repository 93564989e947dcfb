#pragma once

// Package-internal: the OpenSSL side of a client's TLS settings, applied to every new connection.

#include <exception>
#include <memory>
#include <string_view>

#include "net/http.h"

namespace molv::net {

class ClientTLS;

// One connection slot's view of its handshakes: the peer check's failure waits here until the
// transfer that ran the handshake turns it into its error.
struct Handshake {
  const ClientTLS* tls = nullptr;
  std::exception_ptr peerError;
};

class ClientTLS {
 public:
  // Loads the client certificate and key; throws molv::Error when they do not load or match.
  explicit ClientTLS(const TLSConfig& config);
  ~ClientTLS();
  ClientTLS(const ClientTLS&) = delete;
  ClientTLS& operator=(const ClientTLS&) = delete;

  const TLSConfig& Config() const { return config_; }

  // Readies a new connection's OpenSSL SSL_CTX (passed untyped to keep OpenSSL out of the headers)
  // for a handshake with host.
  void Configure(void* sslCtx, std::string_view host, Handshake* handshake) const;

 private:
  struct Keys;
  TLSConfig config_;
  std::unique_ptr<Keys> keys_;
};

}  // namespace molv::net
