// Signed releases arrive from the service. The first input byte picks the way in: 0 takes the
// rest as a manifest payload and signs it here, so that verification reaches the manifest rules;
// anything else takes the rest as an assignment record as the service would send it.
// Verification must agree with decoding the payload directly, and any change to the identity,
// the signature or the key must be refused.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "protocol/manifest.h"
#include "protocol/release.h"

namespace {

namespace json = molv::json;
namespace protocol = molv::protocol;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A fixed key, so that seeds signed with it (fuzz/corpus/release) verify.
constexpr std::string_view kSeed = "molv-fuzz-release-key-0000000001";

struct signer {
  EVP_PKEY* key = nullptr;
  std::string publicKey;

  signer() {
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519,
                                       nullptr,
                                       reinterpret_cast<const unsigned char*>(kSeed.data()),
                                       kSeed.size());
    check(key != nullptr);
    std::size_t n = 32;
    publicKey.resize(n);
    check(EVP_PKEY_get_raw_public_key(
              key, reinterpret_cast<unsigned char*>(publicKey.data()), &n) == 1);
  }

  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1);
    std::string signature(64, '\0');
    std::size_t n = signature.size();
    check(EVP_DigestSign(ctx,
                         reinterpret_cast<unsigned char*>(signature.data()),
                         &n,
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1);
    EVP_MD_CTX_free(ctx);
    return signature;
  }
};

const signer& fixedSigner() {
  static const signer* s = new signer();
  return *s;
}

template <typename F>
std::optional<std::string> errorOf(F&& f) {
  try {
    f();
  } catch (const molv::Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// What verification should find: the payload read strictly as one manifest that passes its check.
std::optional<protocol::Manifest> directly(std::string_view payload) {
  protocol::Manifest m;
  try {
    json::Reader reader(payload, json::DecodeOptions{.strict = true});
    reader.Decode(m);
    reader.Finish();
    m.Validate();
  } catch (const molv::Error&) {
    return std::nullopt;
  }
  return m;
}

void signedPayload(std::string_view payload) {
  const signer& s = fixedSigner();
  protocol::Assignment a{1,
                         {molv::crypto::Sha256Hex(payload),
                          molv::encoding::Base64Encode(payload),
                          molv::encoding::Base64Encode(s.Sign(payload))}};
  if (payload.size() > 32768) {
    check(errorOf([&] { a.verifiedPayload(s.publicKey); }).has_value());
    return;
  }
  check(a.verifiedPayload(s.publicKey) == payload);

  std::optional<protocol::Manifest> verified;
  errorOf([&] { verified = a.verifyDeclaration(s.publicKey); });
  auto expected = directly(payload);
  check(verified.has_value() == expected.has_value());
  if (verified) check(json::Encode(*verified) == json::Encode(*expected));

  // Every board the manifest declares gets its projection, or a refusal, never a crash.
  if (verified && verified->Platforms) {
    for (const auto& entry : *verified->Platforms) {
      const std::string& board = entry.first;
      errorOf([&] { a.VerifyForBoard(board, s.publicKey); });
      protocol::HardwareSelection selection{a.Release, {}};
      for (const auto& set : entry.second.HardwareSets) selection.Sets.push_back(set.ID);
      errorOf([&] { selection.Resolve(s.publicKey, board); });
    }
  }

  auto refused = [&](protocol::Assignment changed, std::string_view key, std::string_view text) {
    check(errorOf([&] { changed.verifiedPayload(key); }) == std::string(text));
  };
  std::string otherKey = s.publicKey;
  otherKey[0] = static_cast<char>(otherKey[0] ^ 1);
  refused(a, otherKey, "invalid release signature");
  auto badSignature = a;
  std::string signature = molv::encoding::Base64Decode(a.Release.Signature);
  signature[payload.size() % signature.size()] ^= 0x20;
  badSignature.Release.Signature = molv::encoding::Base64Encode(signature);
  refused(badSignature, s.publicKey, "invalid release signature");
  auto badID = a;
  badID.Release.ID = molv::crypto::Sha256Hex(std::string(payload) + " ");
  refused(badID, s.publicKey, "release identity mismatch");
  for (std::int64_t generation : {std::int64_t{0}, std::int64_t{1} << 53}) {
    auto badGeneration = a;
    badGeneration.Generation = generation;
    refused(badGeneration, s.publicKey, "invalid assignment generation");
  }
}

void record(std::string_view text) {
  protocol::Assignment a;
  try {
    json::Decode(text, a);
  } catch (const molv::Error&) {
    return;
  }
  const signer& s = fixedSigner();
  std::optional<std::string> payload;
  errorOf([&] { payload = a.verifiedPayload(s.publicKey); });
  if (!payload) return;
  // Only what was signed with the key gets through, and it says what was signed.
  check(molv::crypto::Sha256Hex(*payload) == a.Release.ID);
  std::optional<protocol::Manifest> verified;
  errorOf([&] { verified = a.verifyDeclaration(s.publicKey); });
  check(verified.has_value() == directly(*payload).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    signedPayload(rest);
  } else {
    record(rest);
  }
  return 0;
}
