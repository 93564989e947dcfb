#include "devwire/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "core/error.h"
#include "crypto/random.h"

namespace molv::devwire {

namespace {

constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kPrivateKeyBytes = 64;
constexpr std::size_t kSerialBytes = 16;
constexpr char kCommonName[] = "Molvex local development";

template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The step that failed, with the reason OpenSSL gives; its error queue is left empty.
[[noreturn]] void fail(std::string step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  throw Error(step + ": " + (reason != nullptr ? reason : "unknown OpenSSL error"));
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("certificate extension");
}

}  // namespace

TLSCertificate Certificate(std::string_view privateKey) {
  if (privateKey.size() != kPrivateKeyBytes) throw Error("invalid transport key");
  const std::string_view seed = privateKey.substr(0, kSeedBytes);
  const std::string_view publicKey = privateKey.substr(kSeedBytes);
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) fail("transport key");
  unsigned char derived[kPrivateKeyBytes - kSeedBytes];
  std::size_t derivedSize = sizeof derived;
  if (EVP_PKEY_get_raw_public_key(key.get(), derived, &derivedSize) != 1) fail("transport key");
  if (std::string_view(reinterpret_cast<const char*>(derived), derivedSize) != publicKey) {
    throw Error("invalid transport key");
  }

  const std::vector<std::uint8_t> serialBytes = crypto::RandomBytes(kSerialBytes);
  BignumPtr serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
  if (!serial) fail("certificate serial");

  CertPtr cert(X509_new());
  if (!cert) fail("new certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("certificate version");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("certificate serial");
  }

  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(),
                                 NID_commonName,
                                 MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCommonName),
                                 -1,
                                 -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    fail("certificate name");
  }

  // One reading of the clock for both ends, so the window is exactly 48 hours.
  const std::time_t now = std::time(nullptr);
  if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, -1, 0) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 1, 0) == nullptr) {
    fail("certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) fail("certificate key");

  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth");
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");

  // Ed25519 signs the message itself, so no digest is named.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) fail("sign certificate");

  int derSize = i2d_X509(cert.get(), nullptr);
  if (derSize <= 0) fail("encode certificate");
  std::string der(static_cast<std::size_t>(derSize), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &out) != derSize) fail("encode certificate");

  return TLSCertificate{{std::move(der)}, std::string(privateKey)};
}

}  // namespace molv::devwire
