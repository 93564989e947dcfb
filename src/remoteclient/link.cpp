/*
 * Creates the operator's per-opening Ed25519 identity from 32 random bytes, and a TLS 1.3 client
 * configuration carrying a self-signed certificate for it.
 */
#include "remoteclient/internal/link.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/x509.h"
#include "devwire/certificate.h"

namespace molv::remoteclient {

linkKey freshLinkKey() {
  const std::vector<std::uint8_t> random = crypto::RandomBytes(32);
  linkKey key;
  key.Seed.assign(random.begin(), random.end());
  key.Public = crypto::Ed25519PublicKey(key.Seed);
  return key;
}

net::TLSConfig linkTLS(const linkKey& key) {
  const devwire::TLSCertificate certificate = devwire::Certificate(key.Seed + key.Public);
  net::TLSConfig tls;
  tls.minVersion = net::TLSVersion::TLS13;
  tls.certificatePEM = crypto::CertificatePEM(certificate.Chain.at(0));
  tls.privateKeyPEM = crypto::Ed25519PrivateKeyPEM(key.Seed);
  // Chain verification is off; each caller's peer check authenticates the device.
  tls.verifyChain = false;
  return tls;
}

}  // namespace molv::remoteclient
