/*
 * Checks that sign turns a board-projected manifest into a local assignment whose payload, release
 * ID and signature can be verified and read back by localDeclaration. It also checks that broken
 * keys, generation 0, manifests that name platforms and a foreign public key are refused with the
 * expected messages. Every key is derived from one fixed 32-byte seed.
 */
#include "localdev/deploy.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "crypto/x509.h"
#include "protocol/testing/manifest.h"
#include "testing/testing.h"

namespace molv::localdev {
namespace {

using molv::testing::ErrorOf;

const std::string kSeed(32, '\x07');

// The private half is base64 of the 32-byte seed followed by the 32-byte public key, 64 bytes in
// all; the public half is base64 of the public key alone.
Key developerKey() {
  const std::string publicKey = crypto::Ed25519PublicKey(kSeed);
  return Key{encoding::Base64Encode(kSeed + publicKey), encoding::Base64Encode(publicKey)};
}

TEST(SignTest, SignsTheManifestsCompactJSONAsALocalAssignment) {
  const protocol::Manifest manifest = protocol::manifesttest::base();
  const protocol::Assignment a = sign(developerKey(), 7, manifest);
  const std::string payload = encoding::Base64Decode(a.Release.Payload);
  EXPECT_EQ(a.Generation, 7);
  EXPECT_EQ(payload, json::Encode(manifest));
  EXPECT_EQ(a.Release.ID, crypto::Sha256Hex(payload));
  EXPECT_TRUE(crypto::VerifyEd25519(
      crypto::Ed25519PublicKey(kSeed), payload, encoding::Base64Decode(a.Release.Signature)));
  // localDeclaration takes the raw 32-byte public key, not its base64, and the manifest it returns
  // re-encodes to exactly the signed payload.
  EXPECT_EQ(json::Encode(localDeclaration(a, crypto::Ed25519PublicKey(kSeed))), payload);
  // The same manifest signs to the same release.
  EXPECT_EQ(sign(developerKey(), 8, manifest).Release.ID, a.Release.ID);
}

TEST(SignTest, RefusedKeysAndManifests) {
  const protocol::Manifest manifest = protocol::manifesttest::base();
  // Three keys, each broken one way: a public half from another seed, a private half holding only
  // the 32-byte seed, and a private half that is not base64.
  Key other = developerKey();
  other.Public = encoding::Base64Encode(crypto::Ed25519PublicKey(std::string(32, '\x08')));
  Key shortKey = developerKey();
  shortKey.Private = encoding::Base64Encode(kSeed);
  Key notBase64 = developerKey();
  notBase64.Private += "*";
  for (const Key& key : {other, shortKey, notBase64}) {
    EXPECT_EQ(ErrorOf([&] { sign(key, 1, manifest); }), "invalid developer key");
  }
  EXPECT_EQ(ErrorOf([&] { sign(developerKey(), 0, manifest); }), "invalid assignment generation");
  protocol::Manifest projected = manifest;
  // A Platforms map with any entry, here one board, makes the manifest no longer board-projected.
  projected.Platforms.emplace();
  (*projected.Platforms)["rpi4"].Services = {"app"};
  EXPECT_EQ(ErrorOf([&] { sign(developerKey(), 1, projected); }),
            "local sync requires a board-projected manifest");
}

TEST(SignTest, ADeclarationOfAnotherKeyIsRefused) {
  const protocol::Assignment a = sign(developerKey(), 1, protocol::manifesttest::base());
  EXPECT_EQ(ErrorOf([&] { localDeclaration(a, crypto::Ed25519PublicKey(std::string(32, '\1'))); }),
            "invalid release signature");
}

}  // namespace
}  // namespace molv::localdev
