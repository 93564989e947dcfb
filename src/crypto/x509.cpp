/*
 * Makes and reads Ed25519 X.509 certificates with OpenSSL. keyFromSeed turns a 32-byte seed into
 * the key object that both Ed25519PublicKey and SelfSignedCertificate use. SelfSignedCertificate
 * fills in version, a random serial, one name as both subject and issuer, a validity window, the
 * key and the extensions, then signs and DER-encodes the certificate. CertificatePEM and
 * CertificateEd25519Key parse DER back. OpenSSL failures are reported through Fail with a short
 * label.
 */
#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>

#include <cstdint>
#include <ctime>

#include "core/error.h"
#include "crypto/internal/openssl.h"
#include "crypto/random.h"

namespace molv::crypto {

namespace {

using namespace openssl;  // NOLINT(google-build-using-namespace): a .cpp of the same package

// An Ed25519 seed and its public key are both 32 bytes, so this also sizes the public-key buffers.
constexpr std::size_t kSeedBytes = 32;
// 16 random bytes give a serial of at most 128 bits.
constexpr std::size_t kSerialBytes = 16;

KeyPtr keyFromSeed(std::string_view seed) {
  // Checked before OpenSSL sees the seed, so any other length, such as 5 or 33 bytes, gets this
  // one message.
  if (seed.size() != kSeedBytes) throw Error("ed25519: key seed must be 32 bytes");
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) Fail("transport key");
  return key;
}

void addExtension(X509* cert, const X509Extension& e) {
  X509V3_CTX ctx;
  // With no configuration database, extension values must be given literally.
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, so extensions that refer to either
  // resolve to the certificate itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf(nullptr, &ctx, e.Name.c_str(), e.Value.c_str()));
  // Index -1 appends, so extensions keep the order of options.Extensions.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Fail("certificate extension");
}

}  // namespace

std::string Ed25519PublicKey(std::string_view seed) {
  KeyPtr key = keyFromSeed(seed);
  std::string out(kSeedBytes, '\0');
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size) !=
      1) {
    Fail("transport key");
  }
  // Trims the buffer to the length OpenSSL reports it wrote.
  out.resize(size);
  return out;
}

std::string SelfSignedCertificate(std::string_view seed, const SelfSignedOptions& options) {
  KeyPtr key = keyFromSeed(seed);

  const std::vector<std::uint8_t> serialBytes = RandomBytes(kSerialBytes);
  // The bytes are read big-endian; leading zero bytes drop out, so the value can have fewer than
  // 128 bits.
  BignumPtr serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
  if (!serial) Fail("certificate serial");

  CertPtr cert(X509_new());
  if (!cert) Fail("new certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) Fail("certificate version");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    Fail("certificate serial");
  }

  // The same name object is set as subject and issuer, which is what makes the certificate
  // self-issued.
  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(),
                                 NID_commonName,
                                 MBSTRING_UTF8,
                                 Bytes(options.CommonName),
                                 static_cast<int>(options.CommonName.size()),
                                 -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    Fail("certificate name");
  }

  // One reading of the clock for both ends, so the window is exactly as asked.
  const std::time_t now = std::time(nullptr);
  // Each end is now plus a signed offset in seconds with zero days. For example, NotBefore of -24h
  // and NotAfter of 24h give a 48-hour window centred on the single clock reading.
  if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, options.NotBefore.count()) ==
          nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 0, options.NotAfter.count()) == nullptr) {
    Fail("certificate validity");
  }
  // The subject key is the signing key, so the certificate verifies under its own public key.
  if (X509_set_pubkey(cert.get(), key.get()) != 1) Fail("certificate key");

  // Extensions go in before X509_sign because the signature covers them.
  for (const auto& e : options.Extensions) addExtension(cert.get(), e);

  // Ed25519 signs the message itself, so no digest is named.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) Fail("sign certificate");

  // Two passes: with a null output the call only reports the length. The second pass writes into
  // the sized string, and its length must match.
  int derSize = i2d_X509(cert.get(), nullptr);
  if (derSize <= 0) Fail("encode certificate");
  std::string der(static_cast<std::size_t>(derSize), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &out) != derSize) Fail("encode certificate");
  return der;
}

std::string CertificatePEM(std::string_view der) {
  const unsigned char* p = Bytes(der);
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) Fail("parse certificate");
  // PEM is written to a memory BIO, and the text is copied out before the BIO is freed.
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) Fail("encode certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::string> CertificateEd25519Key(std::string_view der) {
  const unsigned char* p = Bytes(der);
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // get0 borrows the key from cert, so nothing else frees it.
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    // Clears OpenSSL's error queue so a rejected input leaves no stale errors for later calls.
    ERR_clear_error();
    return std::nullopt;
  }
  std::string raw(kSeedBytes, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  raw.resize(size);
  return raw;
}

}  // namespace molv::crypto
