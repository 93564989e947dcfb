#pragma once

#include <string>
#include <string_view>
#include <vector>

// The short-lived self-signed certificate with which the program shows itself in TLS on every
// direct link to a device.
namespace molv::devwire {

struct TLSCertificate {
  // DER certificates, the program's own first; here exactly one.
  std::vector<std::string> Chain;
  // The 64-byte Ed25519 private key the certificate was made from.
  std::string PrivateKey;
};

// A certificate for the Ed25519 key privateKey (the 32-byte seed, then its 32-byte public key),
// valid from a day before now to a day after, for TLS clients and servers. A key of another length
// or whose halves don't match is "invalid transport key".
TLSCertificate Certificate(std::string_view privateKey);

}  // namespace molv::devwire
