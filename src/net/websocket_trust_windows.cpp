// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/error.h"
#include "net/internal/websocket_trust.h"

namespace molv::net {

// Copies each certificate of the current user's Windows ROOT system store into the context's own
// X509 trust store.
void loadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) throw Error("websocket: cannot open the system's root certificates");
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  // Passing the previous context to CertEnumCertificatesInStore frees it and returns the next one,
  // so the loop ends at nullptr with nothing left to free.
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    // A certificate that OpenSSL cannot parse is skipped, and the load goes on.
    if (x == nullptr) continue;
    // The store keeps its own reference, so the local copy is freed right after it is added.
    X509_STORE_add_cert(trusted, x);
    X509_free(x);
  }
  // Parse and add failures can leave entries on OpenSSL's error queue, and clearing them keeps
  // later TLS calls from reporting stale errors.
  ERR_clear_error();
  CertCloseStore(store, 0);
}

}  // namespace molv::net
