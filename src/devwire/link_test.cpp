/*
 * Tests host checking, URL building and the pin check. The certificates come from fixed seeds, so
 * the keys are reproducible.
 */
#include "devwire/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/x509.h"
#include "testing/testing.h"

namespace molv::devwire {
namespace {

using molv::testing::ErrorOf;

TEST(DeviceLinkTest, HostsAreBareAddressesOrNames) {
  for (const char* host : {"10.1.2.3", "fe80::1", "my-device.local", "::1", "A1"}) {
    EXPECT_TRUE(ValidDeviceHost(host)) << host;
  }
  for (const char* host :
       {"", "fe80::1%eth0", "host:22", "-device", "[fe80::1]", "a b", "dev/ice"}) {
    EXPECT_FALSE(ValidDeviceHost(host)) << host;
  }
  // 254 characters is one past the pattern's limit of 253.
  EXPECT_FALSE(ValidDeviceHost(std::string(254, 'a')));
  EXPECT_TRUE(ValidDeviceHost(std::string(253, 'a')));
}

TEST(DeviceLinkTest, URLsBracketIPv6Hosts) {
  EXPECT_EQ(DeviceURL("fe80::1", 7443, "/v1/support/connect"),
            "https://[fe80::1]:7443/v1/support/connect");
  EXPECT_EQ(DeviceURL("10.1.2.3", 443, "/v1/development"), "https://10.1.2.3:443/v1/development");
}

// A seed of one repeated byte gives each fill character its own fixed key, valid from a minute ago
// to a minute ahead.
std::string certificateFor(char fill) {
  crypto::SelfSignedOptions o;
  o.CommonName = "device";
  o.NotBefore = std::chrono::seconds(-60);
  o.NotAfter = std::chrono::seconds(60);
  return crypto::SelfSignedCertificate(std::string(32, fill), o);
}

TEST(DeviceLinkTest, ThePeerMustShowExactlyThePinnedKey) {
  const std::string pin = crypto::Ed25519PublicKey(std::string(32, 'a'));
  const std::string mine = certificateFor('a');
  const std::string other = certificateFor('b');
  // ErrorOf yields "(no error)" when the call does not throw.
  EXPECT_EQ(ErrorOf([&] { CheckDevicePeer(std::vector<std::string>{mine}, pin); }), "(no error)");
  EXPECT_EQ(ErrorOf([&] { CheckDevicePeer(std::vector<std::string>{other}, pin); }),
            "device identity does not match Molvex");
  // The right certificate first, followed by another, is still refused, as a missing identity.
  EXPECT_EQ(ErrorOf([&] {
              CheckDevicePeer(std::vector<std::string>{mine, other}, pin);
            }),
            "device identity missing");
  EXPECT_EQ(ErrorOf([&] { CheckDevicePeer(std::vector<std::string>{}, pin); }),
            "device identity missing");
}

}  // namespace
}  // namespace molv::devwire
