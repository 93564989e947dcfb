/*
 * Checks the Ed25519 functions against fixed vectors and round trips. The vectors must verify, and
 * must fail after any change to message, signature or lengths. Signing must reproduce the first
 * vector, and the PKCS#8 and PEM forms must give back the seed. Helpers decode PEM bodies and
 * build an EC key so the non-Ed25519 and malformed paths are reached. A self-signed certificate's
 * key is tied back to its seed.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "core/encoding.h"
#include "crypto/internal/openssl.h"
#include "crypto/random.h"
#include "crypto/x509.h"
#include "testing/testing.h"

namespace molv::crypto {
namespace {

using encoding::HexDecode;

// Hex-encoded public key, message and signature of one vector; the message may be empty.
struct Vector {
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Vector kRFC8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46"
     "bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
     "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8"
     "c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
     "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "65"
     "94a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, RFC8032VectorsVerify) {
  for (const auto& v : kRFC8032) {
    SCOPED_TRACE(v.message);
    const std::string key = HexDecode(v.publicKey);
    const std::string message = HexDecode(v.message);
    const std::string signature = HexDecode(v.signature);
    EXPECT_TRUE(VerifyEd25519(key, message, signature));

    // Each change must fail: one added message byte, one flipped bit in signature byte 10, and key
    // or signature lengths off by one in either direction.
    std::string otherMessage = message + "x";
    EXPECT_FALSE(VerifyEd25519(key, otherMessage, signature));
    std::string flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(VerifyEd25519(key, message, flipped));
    // Wrong lengths are refused before the library sees them.
    EXPECT_FALSE(VerifyEd25519(key.substr(0, 31), message, signature));
    EXPECT_FALSE(VerifyEd25519(key + '\0', message, signature));
    EXPECT_FALSE(VerifyEd25519(key, message, signature.substr(0, 63)));
    EXPECT_FALSE(VerifyEd25519(key, message, signature + '\0'));
  }
}

TEST(Ed25519Test, SigningGivesTheVectorSignature) {
  // RFC 8032, section 7.1, test 1's secret key; Ed25519 signatures are deterministic.
  const std::string seed =
      HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The signature of the empty message must match the first vector byte for byte, and a 31-byte
  // seed must throw.
  EXPECT_EQ(SignEd25519(seed, ""), HexDecode(kRFC8032[0].signature));
  const std::string message = "a local assignment";
  EXPECT_TRUE(VerifyEd25519(Ed25519PublicKey(seed), message, SignEd25519(seed, message)));
  EXPECT_THROW(SignEd25519(seed.substr(1), message), Error);
}

TEST(Ed25519Test, SignatureOfOneVectorFailsUnderAnotherKey) {
  // Vector 1's key must reject vector 0's message and signature.
  EXPECT_FALSE(VerifyEd25519(HexDecode(kRFC8032[1].publicKey),
                             HexDecode(kRFC8032[0].message),
                             HexDecode(kRFC8032[0].signature)));
}

// Keeps every line not starting with "-----", joins them and decodes the base64. A last line
// without '\n' ends the loop by moving at to the end.
std::string pemBody(const std::string& pem) {
  std::string body;
  for (std::size_t at = 0; at < pem.size();) {
    const std::size_t end = pem.find('\n', at);
    const std::string line = pem.substr(at, end - at);
    if (!line.starts_with("-----")) body += line;
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  return encoding::Base64DecodeStrict(body);
}

std::string ecKeyPKCS8() {
  // A fresh P-256 key encoded as PKCS#8 DER gives a valid key of another type. i2d allocates der,
  // which OPENSSL_free releases after the copy.
  openssl::KeyPtr key(EVP_EC_gen("P-256"));
  openssl::Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(EVP_PKEY2PKCS8(key.get()));
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The session signing key arrives as PKCS#8: an Ed25519 key gives its seed, another key type
// nothing, and what is no key an error.
TEST(Ed25519Test, SeedFromPKCS8) {
  const auto random = RandomBytes(32);
  const std::string seed(random.begin(), random.end());
  // The fixed hex prefix followed by the seed must parse back to that seed without going through
  // the library's encoder.
  const std::string der = HexDecode("302e020100300506032b657004220420") + seed;
  EXPECT_EQ(Ed25519SeedFromPKCS8(der), seed);
  // PEM from Ed25519PrivateKeyPEM, stripped back to DER, must round-trip too.
  EXPECT_EQ(Ed25519SeedFromPKCS8(pemBody(Ed25519PrivateKeyPEM(seed))), seed);
  EXPECT_EQ(Ed25519SeedFromPKCS8(ecKeyPKCS8()), std::nullopt);
  EXPECT_EQ(testing::ErrorOf([&] { Ed25519SeedFromPKCS8(der + "x"); }),
            "parse PKCS#8 private key: trailing data");
  // Empty input, plain text and a cut-short structure all fail inside the parser, so only the
  // fixed prefix of the error is checked.
  for (const std::string& bad : {std::string(), std::string("not a key"), der.substr(0, 40)}) {
    EXPECT_TRUE(testing::ErrorOf([&] {
                  Ed25519SeedFromPKCS8(bad);
                }).starts_with("parse PKCS#8 private key: "));
  }
  EXPECT_EQ(testing::ErrorOf([] { Ed25519PrivateKeyPEM("short"); }),
            "ed25519: key seed must be 32 bytes");
}

// A certificate's Ed25519 key is what a device link pins.
TEST(Ed25519Test, CertificateKeyAndPEM) {
  const auto random = RandomBytes(32);
  const std::string seed(random.begin(), random.end());
  SelfSignedOptions options;
  options.CommonName = "pin";
  options.NotAfter = std::chrono::seconds(60);
  const std::string der = SelfSignedCertificate(seed, options);
  // The key read from the certificate must equal the public key derived from its seed, while bad
  // or truncated DER gives nullopt.
  EXPECT_EQ(CertificateEd25519Key(der), Ed25519PublicKey(seed));
  const std::string pem = CertificatePEM(der);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
  EXPECT_EQ(pemBody(pem), der);
  EXPECT_EQ(CertificateEd25519Key("not a certificate"), std::nullopt);
  EXPECT_EQ(CertificateEd25519Key(der.substr(0, der.size() - 1)), std::nullopt);
}

}  // namespace
}  // namespace molv::crypto
