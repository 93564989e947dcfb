/*
 * Tests SelfSignedCertificate by parsing its DER back with OpenSSL. The checks cover name,
 * extensions, signature, key and validity window, fresh serials, and the seed-length error.
 */
#include "crypto/x509.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "crypto/internal/openssl.h"
#include "crypto/random.h"
#include "testing/testing.h"

namespace molv::crypto {
namespace {

// A fresh random 32-byte seed for each test.
std::string seed() {
  auto b = RandomBytes(32);
  return std::string(b.begin(), b.end());
}

TEST(X509Test, SelfSignedWithTheGivenNameExtensionsAndWindow) {
  const std::string key = seed();
  SelfSignedOptions o;
  // The trailing non-ASCII UTF-8 bytes check that the common name survives byte for byte.
  o.CommonName = "peer \xC3\xA9";
  o.Extensions = {{"keyUsage", "critical,digitalSignature"}, {"basicConstraints", "CA:FALSE"}};
  o.NotBefore = -std::chrono::hours(1);
  o.NotAfter = std::chrono::hours(2);
  const std::time_t before = std::time(nullptr);
  const std::string der = SelfSignedCertificate(key, o);
  const std::time_t after = std::time(nullptr);

  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  openssl::CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(cert, nullptr);
  // Zero-filled so the text read back is always NUL-terminated.
  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
  EXPECT_EQ(std::string(name), o.CommonName);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  // Only the digitalSignature bit may be set.
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  // CA:FALSE must leave the CA flag clear.
  EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);

  openssl::KeyPtr pub(X509_get_pubkey(cert.get()));
  ASSERT_NE(pub, nullptr);
  // Verifying with the certificate's own key proves it is self-signed.
  EXPECT_EQ(X509_verify(cert.get(), pub.get()), 1);
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pub.get(), raw, &n), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), n), Ed25519PublicKey(key));

  // The real clock reading lies between before and after. So each end must be within after -
  // before seconds of that bound plus its offset: notBefore against before - 3600, and notAfter
  // against after + 7200.
  for (auto [t, offset, when] : {std::tuple{X509_get0_notBefore(cert.get()), -3600, before},
                                 std::tuple{X509_get0_notAfter(cert.get()), 7200, after}}) {
    int days = 0, secs = 0;
    std::time_t expected = when + offset;
    // ASN1_TIME_set with null allocates a new time, which want frees.
    openssl::Ptr<ASN1_TIME, ASN1_TIME_free> want(ASN1_TIME_set(nullptr, expected));
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, want.get(), t), 1);
    EXPECT_LE(std::abs(days * 86400 + secs), after - before) << offset;
  }
}

// Two certificates from the same key must get different serials, each no wider than 128 bits.
TEST(X509Test, SerialsAreRandom128Bit) {
  const std::string key = seed();
  auto serialOf = [](const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    openssl::CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    openssl::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    EXPECT_LE(BN_num_bits(bn.get()), 128);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
    return bytes;
  };
  SelfSignedOptions o;
  o.CommonName = "peer";
  EXPECT_NE(serialOf(SelfSignedCertificate(key, o)), serialOf(SelfSignedCertificate(key, o)));
}

TEST(X509Test, RefusesASeedOfAnotherLength) {
  // A 5-byte seed and a 33-byte seed both fail with the length message from either entry point.
  EXPECT_EQ(testing::ErrorOf([] { SelfSignedCertificate("short", {}); }),
            "ed25519: key seed must be 32 bytes");
  EXPECT_EQ(testing::ErrorOf([] { Ed25519PublicKey(std::string(33, 'x')); }),
            "ed25519: key seed must be 32 bytes");
}

}  // namespace
}  // namespace molv::crypto
