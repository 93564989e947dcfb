/*
 * Builds the program's TLS certificate from a 64-byte key, the seed followed by its public key. It
 * checks the two halves by deriving the public key from the seed again. It then requests a
 * self-signed certificate with a fixed name, signature-only usage for client and server, and a
 * window of a day either side of now.
 */
#include "devwire/certificate.h"

#include <chrono>

#include "core/error.h"
#include "crypto/x509.h"

namespace molv::devwire {

namespace {

constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kPrivateKeyBytes = 64;
constexpr char kCommonName[] = "Molvex local development";

}  // namespace

TLSCertificate Certificate(std::string_view privateKey) {
  // The length is checked first so that both substr calls below stay in range.
  if (privateKey.size() != kPrivateKeyBytes) throw Error("invalid transport key");
  const std::string_view seed = privateKey.substr(0, kSeedBytes);
  // Halves that do not match get the same message as a wrong length.
  if (crypto::Ed25519PublicKey(seed) != privateKey.substr(kSeedBytes)) {
    throw Error("invalid transport key");
  }
  crypto::SelfSignedOptions options;
  options.CommonName = kCommonName;
  options.Extensions = {
      {"keyUsage", "critical,digitalSignature"},
      {"extendedKeyUsage", "clientAuth,serverAuth"},
      {"basicConstraints", "critical,CA:FALSE"},
  };
  options.NotBefore = -std::chrono::hours(24);
  options.NotAfter = std::chrono::hours(24);
  // Chain holds the one DER certificate; PrivateKey keeps all 64 bytes, not just the seed.
  return TLSCertificate{{crypto::SelfSignedCertificate(seed, options)}, std::string(privateKey)};
}

}  // namespace molv::devwire
