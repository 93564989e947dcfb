/*
 * Tests of the hello reader, the identity and renewal checks, device selection and the TLS key
 * pin, with DeviceKey signing the proofs at run time. Each refusal table changes one thing from an
 * accepted input, so a passing case shows which field the check looks at.
 */
#include "usbrecovery/identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "crypto/x509.h"
#include "testing/testing.h"
#include "usbrecovery/testing/proof.h"

namespace molv::usbrecovery {
namespace {

using molv::testing::ErrorOf;
using usbrecovery::testing::DeviceKey;

// The raw 32-byte client key the proofs are made for; the selection holds it raw, while identities
// hold it in base64.
const std::string kLaptop(32, 'L');
constexpr const char* kDiffers =
    "USB identity differs from the selected team, project, device or TLS peer";

TEST(HelloTest, ReadsTheProofOfAGoodReply) {
  const DeviceKey device(1);
  const protocol::USBProof proof = device.Sign(device.Identity(kLaptop));
  // A trailing newline after the JSON is still read as a proof.
  const std::string body = json::Encode(proof) + "\n";
  const protocol::USBProof read = ReadHello(200, body, false);
  EXPECT_EQ(read.Payload, proof.Payload);
  EXPECT_EQ(read.Signature, proof.Signature);
}

TEST(HelloTest, RefusesWhatIsNoProof) {
  // This body decodes despite its extra member; each case below fails on one thing only: the
  // status, the overLimit flag, the length, the syntax or a member's type.
  const std::string good = R"({"payload":"x","signature":"y","extra":1})";
  struct HelloCase {
    const char* name;
    int status;
    std::string body;
    bool overLimit;
  } cases[] = {
      {"status", 404, good, false},
      {"over limit", 200, good, true},
      {"too long", 200, std::string(8193, ' '), false},
      {"not json", 200, "<html>", false},
      {"wrong type", 200, R"({"payload":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { ReadHello(c.status, c.body, c.overLimit); }),
              "USB recovery identity unavailable");
  }
  // Unknown members are a device's own business.
  EXPECT_EQ(ReadHello(200, good, false).Payload, "x");
}

// Matches DeviceKey's key, kLaptop and the team acme; project and device are left empty, so any is
// accepted.
Selection selectionFor(const DeviceKey& device) {
  return Selection{device.Public(), kLaptop, "acme", "", ""};
}

TEST(IdentityTest, AcceptsTheProofOfThePinnedDeviceForThisLaptop) {
  const DeviceKey device(1);
  const protocol::USBProof proof = device.Sign(device.Identity(kLaptop));
  Selection s = selectionFor(device);
  // With no project selected, the proof's own project, kiosk, comes back; after that, both project
  // and device must match.
  EXPECT_EQ(CheckIdentity(proof, s).Project, "kiosk");
  s.Project = "kiosk";
  s.Device = device.DeviceID();
  EXPECT_EQ(CheckIdentity(proof, s).DeviceID, device.DeviceID());
}

TEST(IdentityTest, RefusesAnyDifferenceFromTheSelection) {
  const DeviceKey device(1);
  const DeviceKey other(100);
  const protocol::USBProof proof = device.Sign(device.Identity(kLaptop));
  // Each change is applied on its own to a fresh selection; an empty organization is refused too,
  // unlike an empty project or device.
  const std::function<void(Selection&)> changes[] = {
      [&](Selection& s) { s.PinnedKey = other.Public(); },
      [&](Selection& s) { s.ClientKey = std::string(32, 'M'); },
      [&](Selection& s) { s.Organization = "other"; },
      [&](Selection& s) { s.Organization = ""; },
      [&](Selection& s) { s.Project = "elsewhere"; },
      [&](Selection& s) { s.Device = other.DeviceID(); },
  };
  for (const auto& change : changes) {
    Selection s = selectionFor(device);
    change(s);
    EXPECT_EQ(ErrorOf([&] { CheckIdentity(proof, s); }), kDiffers);
  }
}

TEST(IdentityTest, AProofThatDoesNotVerifyKeepsItsOwnError) {
  const DeviceKey device(1);
  protocol::USBProof proof = device.Sign(device.Identity(kLaptop));
  // A signature by another key over the same identity fails verification, and that error, not
  // kDiffers, is what comes out.
  proof.Signature = DeviceKey(100).Sign(device.Identity(kLaptop)).Signature;
  EXPECT_EQ(ErrorOf([&] { CheckIdentity(proof, selectionFor(device)); }),
            "USB device proof rejected");
}

TEST(RenewalTest, ANewNonceBoardMediumOrBatchIsAccepted) {
  const DeviceKey device(1);
  const protocol::USBIdentity accepted = device.Identity(kLaptop);
  // Only fields that CheckRenewal leaves out of its comparison are changed, and the renewed nonce
  // is what it returns.
  protocol::USBIdentity renewed = accepted;
  renewed.Nonce = std::string(64, 'b');
  renewed.Board = "rpi5";
  renewed.Medium = "nvme";
  renewed.BatchID = "batch-9";
  EXPECT_EQ(CheckRenewal(device.Sign(renewed), accepted).Nonce, renewed.Nonce);
}

TEST(RenewalTest, AnotherSessionKeyOrPlaceIsRefused) {
  const DeviceKey device(1);
  const DeviceKey other(100);
  const protocol::USBIdentity accepted = device.Identity(kLaptop);
  const std::function<protocol::USBProof()> renewals[] = {
      [&] {
        auto id = accepted;
        id.ID = "s-ffffffffffffffffffffffffffffffffffff";
        return device.Sign(id);
      },
      [&] {
        auto id = accepted;
        id.Project = "elsewhere";
        return device.Sign(id);
      },
      [&] {
        auto id = accepted;
        id.Organization = "other";
        return device.Sign(id);
      },
      [&] {
        auto id = accepted;
        id.ClientPublicKey = encoding::Base64Encode(std::string(32, 'M'));
        return device.Sign(id);
      },
      [&] { return other.Sign(other.Identity(kLaptop)); },
      [&] {
        auto proof = device.Sign(accepted);
        proof.Signature = other.Sign(accepted).Signature;
        return proof;
      },
  };
  for (const auto& renewal : renewals) {
    const protocol::USBProof proof = renewal();
    EXPECT_EQ(ErrorOf([&] { CheckRenewal(proof, accepted); }), "USB renewal identity changed");
  }
}

Discovery found(char device, std::string host) {
  Discovery d;
  d.DeviceID = std::string(64, device);
  d.Host = std::move(host);
  return d;
}

TEST(SelectDeviceTest, ExactlyOneReplyMustRemain) {
  const std::vector<Discovery> two = {found('a', "fe80::2%usb0"), found('b', "fe80::3%usb0")};
  // With two replies, a device filter keeps one; an empty filter on a single reply keeps that
  // reply; no match or two matches fail alike.
  EXPECT_EQ(SelectDevice(two, std::string(64, 'b')).Host, "fe80::3%usb0");
  EXPECT_EQ(SelectDevice({two[0]}, "").Host, "fe80::2%usb0");
  const std::string select = "select exactly one USB device with --device (or --usb-interface)";
  EXPECT_EQ(ErrorOf([&] { SelectDevice(two, ""); }), select);
  EXPECT_EQ(ErrorOf([&] { SelectDevice(two, std::string(64, 'c')); }), select);
  // The same device on two interfaces is two choices.
  EXPECT_EQ(ErrorOf([&] { SelectDevice({two[0], found('a', "fe80::2%usb1")}, ""); }), select);
}

std::string certificateFor(const std::string& seed) {
  crypto::SelfSignedOptions o;
  o.CommonName = "device";
  // A validity window of sixty seconds on either side.
  o.NotBefore = std::chrono::seconds(-60);
  o.NotAfter = std::chrono::seconds(60);
  return crypto::SelfSignedCertificate(seed, o);
}

TEST(DevicePinTest, TheFirstKeyIsPinnedAndAnotherLaterFails) {
  const std::string a = certificateFor(std::string(32, 'a'));
  const std::string b = certificateFor(std::string(32, 'b'));
  DevicePin pin;
  EXPECT_EQ(pin.Key(), "");
  // The first check pins the key from seed a; a new certificate with the same seed passes because
  // the key is compared, not the certificate.
  pin.Check(std::vector<std::string>{a});
  EXPECT_EQ(pin.Key(), crypto::Ed25519PublicKey(std::string(32, 'a')));
  pin.Check(std::vector<std::string>{certificateFor(std::string(32, 'a'))});
  EXPECT_EQ(ErrorOf([&] { pin.Check(std::vector<std::string>{b}); }),
            "USB device identity changed");
  // Two certificates or none fail before any key is read, with the missing-key error.
  EXPECT_EQ(ErrorOf([&] { pin.Check(std::vector<std::string>{a, b}); }), "USB device key missing");
  EXPECT_EQ(ErrorOf([&] { pin.Check(std::vector<std::string>{}); }), "USB device key missing");
  // A fresh pin refuses an RSA certificate and stays empty, since a refused key is never pinned.
  DevicePin fresh;
  EXPECT_EQ(ErrorOf([&] {
              fresh.Check(std::vector<std::string>{usbrecovery::testing::RSACertificate()});
            }),
            "USB Ed25519 device required");
  EXPECT_EQ(fresh.Key(), "");
}

}  // namespace
}  // namespace molv::usbrecovery
