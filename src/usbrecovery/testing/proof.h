/*
 * Lets tests create Ed25519 device keys from a seed, build a fixed identity for a client key, and
 * sign it the way a device proof is signed; it also makes an RSA certificate for the pin's refusal
 * case. A key depends only on its first seed byte, so DeviceKey(1) is the same key in every test.
 */
#pragma once

// Test-only: a device key that signs USB proofs, so the tests make their proofs at run time.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "crypto/x509.h"
#include "protocol/usb.h"

namespace molv::usbrecovery::testing {

class DeviceKey {
 public:
  // The seed is first, first+1, and so on up to first+31: DeviceKey(1) uses bytes 1 to 32 and
  // DeviceKey(100) uses bytes 100 to 131, which gives two different keys.
  explicit DeviceKey(unsigned char first) {
    std::string seed(32, '\0');
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(first + i);
    seed_ = seed;
    public_ = crypto::Ed25519PublicKey(seed_);
  }

  // The raw 32-byte public key.
  const std::string& Public() const { return public_; }
  // The hex SHA-256 of the raw public key has 64 characters, the device ID length the discovery
  // tests accept.
  std::string DeviceID() const { return crypto::Sha256Hex(public_); }

  // A valid identity of this device for client (raw key), team acme, project kiosk.
  protocol::USBIdentity Identity(const std::string& client) const {
    return protocol::USBIdentity{.Version = 1,
                                 .Organization = "acme",
                                 .Project = "kiosk",
                                 .BatchID = "",
                                 .Board = "nanopi-m5",
                                 .Medium = "sd",
                                 .DeviceID = DeviceID(),
                                 .PublicKey = encoding::Base64Encode(public_),
                                 .ClientPublicKey = encoding::Base64Encode(client),
                                 .ID = "s-0123456789abcdef0123456789abcdef0123",
                                 .Nonce = std::string(64, 'a')};
  }

  protocol::USBProof Sign(const protocol::USBIdentity& id) const {
    protocol::USBProof proof;
    // The payload is the base64 of the identity's JSON, and what gets signed is the fixed prefix
    // followed by that base64 text, not the raw JSON.
    proof.Payload = encoding::Base64Encode(json::Encode(id));
    const std::string message = "molvex-usb-proof-v1." + proof.Payload;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519,
                                     nullptr,
                                     reinterpret_cast<const unsigned char*>(seed_.data()),
                                     seed_.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t n = sizeof signature;
    // Ed25519 signs the whole message in one call with no digest, hence the null digest and the
    // single EVP_DigestSign; n starts at 64 and comes back as the length written.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(),
                       signature,
                       &n,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("sign test proof");
    }
    proof.Signature =
        encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(signature), n));
    return proof;
  }

 private:
  std::string seed_;
  std::string public_;
};

// A self-signed DER certificate with a 2048-bit RSA key: what an Ed25519 pin must refuse.
inline std::string RSACertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("RSA test certificate");
  // Version value 2 means an X.509 v3 certificate; validity runs an hour on either side, and the
  // issuer is the certificate's own subject.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("RSA test certificate");
  }
  unsigned char* der = nullptr;
  // i2d_X509 allocates the DER buffer here; it is copied out and then freed.
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) throw std::runtime_error("RSA test certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace molv::usbrecovery::testing
