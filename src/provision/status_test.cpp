/*
 * Tests the observer capability. A fresh capability passes its own check and encodes its members
 * in declaration order, and two capabilities share no key or setup ID. A record that breaks any
 * single rule is refused by both secret and keyID with one text.
 */
#include "provision/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "testing/testing.h"

namespace molv::provision {
namespace {

using molv::testing::ErrorOf;

// A 64-digit lower-case release ID that statusHex accepts.
const std::string kRelease(64, 'c');
const std::string kInvalid = "invalid private provisioning observer capability";

// Passes every check; each refusal case below changes one member of it.
provisionObserver validObserver() {
  return provisionObserver{
      .SchemaVersion = 1,
      .Protocol = "udp-hmac-sha256-v1",
      .SetupID = "0123456789abcdef",
      .FactoryReleaseID = kRelease,
      .Key = encoding::Base64Encode(std::string(32, '\x5a')),
  };
}

TEST(Observer, NewCapabilityPassesItsCheckAndWritesItsMembersInOrder) {
  const auto o = newProvisionObserver(kRelease);
  const auto key = o.secret();
  EXPECT_EQ(o.Key, encoding::Base64Encode(std::span<const std::uint8_t>(key)));
  // 32 bytes in padded base64 make 11 groups of 4 characters, which is 44.
  EXPECT_EQ(o.Key.size(), 44u);
  EXPECT_TRUE(statusHex(o.SetupID, 16));
  const std::string text = json::Encode(o);
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"protocol":"udp-hmac-sha256-v1","setupId":")" + o.SetupID +
                R"(","factoryReleaseId":")" + kRelease + R"(","key":")" + o.Key + R"("})");
}

TEST(Observer, TwoCapabilitiesShareNothing) {
  const auto a = newProvisionObserver(kRelease);
  const auto b = newProvisionObserver(kRelease);
  EXPECT_NE(a.Key, b.Key);
  EXPECT_NE(a.SetupID, b.SetupID);
  EXPECT_NE(a.keyID(), b.keyID());
}

TEST(Observer, ReleaseIDIsTakenAsGivenAndCheckedLater) {
  const auto o = newProvisionObserver("not hex");
  EXPECT_EQ(o.FactoryReleaseID, "not hex");
  // Construction accepts any text; the refusal comes from secret.
  EXPECT_EQ(ErrorOf([&] { o.secret(); }), kInvalid);
}

TEST(Observer, SecretRefusesEveryBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(provisionObserver&)> change;
  };
  const Case cases[] = {
      {"key without its final padding", [](auto& o) { o.Key.pop_back(); }},
      {"key of 31 bytes", [](auto& o) { o.Key = encoding::Base64Encode(std::string(31, 'k')); }},
      {"key of 33 bytes", [](auto& o) { o.Key = encoding::Base64Encode(std::string(33, 'k')); }},
      {"key with a line break", [](auto& o) { o.Key.insert(20, "\n"); }},
      {"key with unused bits set", [](auto& o) { o.Key[42] = 'b'; }},
      {"key in the URL alphabet",
       [](auto& o) {
         o.Key = encoding::Base64Encode(std::string(32, '\xfb'));
         // '-' belongs only to the URL alphabet, so the standard canonical decoder refuses the
         // key.
         o.Key[0] = '-';
       }},
      {"schema version 2", [](auto& o) { o.SchemaVersion = 2; }},
      {"schema version 0", [](auto& o) { o.SchemaVersion = 0; }},
      {"other protocol version", [](auto& o) { o.Protocol = "udp-hmac-sha256-v2"; }},
      {"protocol in other letter case", [](auto& o) { o.Protocol = "UDP-HMAC-SHA256-V1"; }},
      {"setup ID in upper case", [](auto& o) { o.SetupID = "0123456789ABCDEF"; }},
      {"setup ID of 15 digits", [](auto& o) { o.SetupID.pop_back(); }},
      {"setup ID of 17 digits", [](auto& o) { o.SetupID += "0"; }},
      {"release ID in upper case", [](auto& o) { o.FactoryReleaseID = std::string(64, 'C'); }},
      {"release ID of 63 digits", [](auto& o) { o.FactoryReleaseID.pop_back(); }},
  };
  // The unchanged record must pass, so each refusal below is due to its single change.
  ASSERT_EQ(ErrorOf([] { validObserver().secret(); }), "(no error)");
  for (const auto& c : cases) {
    auto o = validObserver();
    c.change(o);
    EXPECT_EQ(ErrorOf([&] { o.secret(); }), kInvalid) << c.name;
    // keyID runs the same checks through secret, so it fails with the same text.
    EXPECT_EQ(ErrorOf([&] { o.keyID(); }), kInvalid) << c.name;
  }
}

TEST(Observer, KeyIDIsTheFirstHalfOfTheKeyDigest) {
  const auto o = validObserver();
  // The first 32 hex digits are the first 16 bytes of the SHA-256 of the raw key bytes.
  const std::string digest = crypto::Sha256Hex(std::string(32, '\x5a'));
  EXPECT_EQ(o.keyID(), digest.substr(0, 32));
}

TEST(Observer, StatusHex) {
  struct Case {
    const char* text;
    std::size_t length;
    bool want;
  };
  // The length must match the text: "0a" with 3 and "0a0" with 2 are both refused. An odd length,
  // as with "abc" and 3, is refused even when every character is a valid digit.
  const Case cases[] = {
      {"", 0, true},
      {"0a", 2, true},
      {"0A", 2, false},
      {"0a", 3, false},
      {"0g", 2, false},
      {"abc", 3, false},
      {"0a0", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(statusHex(c.text, c.length), c.want) << c.text;
}

}  // namespace
}  // namespace molv::provision
