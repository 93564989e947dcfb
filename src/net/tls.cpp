#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "crypto/internal/openssl.h"
#include "net/url.h"

namespace molv::net {

namespace {

using X509Ptr = crypto::openssl::CertPtr;

crypto::openssl::BIOPtr memoryBIO(const std::string& text) {
  crypto::openssl::BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw Error("tls: out of memory");
  return bio;
}

std::string der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// Replaces OpenSSL's chain verification for a connection whose client has a peer check: the
// ordinary verification first (when the client asks for it), then the check on the chain as sent.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
  auto* handshake = static_cast<Handshake*>(arg);
  const TLSConfig& config = handshake->tls->Config();
  std::vector<std::string> chain;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) chain.push_back(der(sk_X509_value(sent, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    chain.push_back(der(leaf));
  }
  if (config.verifyChain && X509_verify_cert(store) <= 0) return 0;
  try {
    config.peerCheck(chain);
  } catch (...) {
    // Carried across OpenSSL and curl to the transfer, which throws it as the request's cause.
    handshake->peerError = std::current_exception();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

struct ClientTLS::Keys {
  X509Ptr certificate;
  std::vector<X509Ptr> chain;
  crypto::openssl::KeyPtr key;
};

ClientTLS::ClientTLS(const TLSConfig& config) : config_(config), keys_(std::make_unique<Keys>()) {
  if (config.certificatePEM.empty() && config.privateKeyPEM.empty()) return;
  auto certBIO = memoryBIO(config.certificatePEM);
  keys_->certificate.reset(PEM_read_bio_X509(certBIO.get(), nullptr, nullptr, nullptr));
  if (!keys_->certificate) {
    ERR_clear_error();
    throw Error("tls: failed to find any PEM data in certificate input");
  }
  while (X509* extra = PEM_read_bio_X509(certBIO.get(), nullptr, nullptr, nullptr)) {
    keys_->chain.emplace_back(extra);
  }
  ERR_clear_error();
  auto keyBIO = memoryBIO(config.privateKeyPEM);
  keys_->key.reset(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
  if (!keys_->key) {
    ERR_clear_error();
    throw Error("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(keys_->certificate.get(), keys_->key.get()) != 1) {
    ERR_clear_error();
    throw Error("tls: private key does not match public key");
  }
}

ClientTLS::~ClientTLS() = default;

void ClientTLS::Configure(void* sslCtx, std::string_view host, Handshake* handshake) const {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // A renegotiation would run the peer check outside any transfer.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (keys_->certificate) {
    if (SSL_CTX_use_certificate(ctx, keys_->certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, keys_->key.get()) != 1) {
      ERR_clear_error();
      throw Error("tls: client certificate not accepted");
    }
    for (const auto& extra : keys_->chain) SSL_CTX_add1_chain_cert(ctx, extra.get());
  }
  if (config_.verifyChain) {
    // The name is checked during chain verification, so that a wrong name fails before the peer
    // check runs.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    std::string name(host);
    if (url::ParseIP(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  if (config_.peerCheck) {
    // OpenSSL ignores a failed verification under SSL_VERIFY_NONE, which curl sets when the chain
    // is not verified.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, handshake);
  }
}

}  // namespace molv::net
