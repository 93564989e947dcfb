#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"

namespace molv::crypto {
namespace {

using encoding::HexDecode;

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

TEST(Ed25519Test, SignatureOfOneVectorFailsUnderAnotherKey) {
  EXPECT_FALSE(VerifyEd25519(HexDecode(kRFC8032[1].publicKey),
                             HexDecode(kRFC8032[0].message),
                             HexDecode(kRFC8032[0].signature)));
}

}  // namespace
}  // namespace molv::crypto
