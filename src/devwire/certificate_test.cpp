/*
 * Tests Certificate. It must reject malformed 64-byte keys with one message, produce exactly one
 * self-signed Ed25519 certificate for the key's public half, and draw a new serial on each call.
 */
#include "devwire/certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "crypto/internal/openssl.h"
#include "devwire/testing/key.h"

namespace molv::devwire {
namespace {

using crypto::openssl::CertPtr;

CertPtr parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_NE(cert, nullptr);
  // d2i advances p, so reaching the end shows the DER has no trailing bytes.
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
  return cert;
}

TEST(CertificateTest, RefusesKeysThatAreNotTransportKeys) {
  const std::string good = testing::NewTransportKey();
  std::string flipped = good;
  // Byte 40 lies in the public half (bytes 32 to 63), so flipping its low bit leaves a correct
  // length with mismatched halves.
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"seed alone", good.substr(0, 32)},
      {"one byte short", good.substr(0, 63)},
      {"one byte long", good + "x"},
      {"public half of another key", good.substr(0, 32) + testing::NewTransportKey().substr(32)},
      {"public half altered", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any case that returns a certificate is a failure; an Error must carry exactly this message.
    try {
      (void)Certificate(c.key);
      ADD_FAILURE() << "made a certificate";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid transport key");
    }
  }
}

TEST(CertificateTest, OneSelfSignedCertificateForTheKey) {
  const std::string key = testing::NewTransportKey();
  const TLSCertificate tls = Certificate(key);
  EXPECT_EQ(tls.PrivateKey, key);
  ASSERT_EQ(tls.Chain.size(), 1u);
  CertPtr cert = parse(tls.Chain[0]);
  ASSERT_NE(cert, nullptr);

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  ASSERT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_ED25519);
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pub, raw, &n), 1);
  // The certificate's key must equal bytes 32 to 63 of the transport key.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), n), key.substr(32));
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
}

TEST(CertificateTest, SerialsAreDrawnAfresh) {
  const std::string key = testing::NewTransportKey();
  CertPtr a = parse(Certificate(key).Chain.at(0));
  CertPtr b = parse(Certificate(key).Chain.at(0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two calls with the same key must differ in serial.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
}

}  // namespace
}  // namespace molv::devwire
