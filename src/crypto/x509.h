#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molv::crypto {

// An X.509 v3 extension in OpenSSL's configuration form: {"keyUsage", "critical,digitalSignature"}.
struct X509Extension {
  std::string Name;
  std::string Value;
};

struct SelfSignedOptions {
  std::string CommonName;  // subject and issuer
  std::vector<X509Extension> Extensions;
  // The validity window around one reading of the clock.
  std::chrono::seconds NotBefore{0};  // added to now; negative for the past
  std::chrono::seconds NotAfter{0};
};

// The public key of the Ed25519 private key seed (32 bytes each).
std::string Ed25519PublicKey(std::string_view seed);

// A DER certificate for the Ed25519 key seed, signed by itself, with a random 128-bit serial.
std::string SelfSignedCertificate(std::string_view seed, const SelfSignedOptions& options);

// The DER certificate as PEM text.
std::string CertificatePEM(std::string_view der);

// The raw 32-byte key of a DER certificate whose public key is Ed25519; nullopt for any other key
// or for bytes that are no certificate.
std::optional<std::string> CertificateEd25519Key(std::string_view der);

}  // namespace molv::crypto
