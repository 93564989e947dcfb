/*
 * Tests the grant checks, the renewal thresholds, NewLAN's input validation and the refusals
 * LANClient makes locally. The fixtures share one device, one client key and a fixed time. access
 * builds a grant payload and reply wraps it, and by default both agree on session s1, revision 4
 * and the expiry. Each case therefore changes one thing and expects the message of the first check
 * it trips. The last test runs a real access request against a loopback server.
 */
#include "localdev/lan.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/ed25519.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::localdev {
namespace {

// 64 lowercase hex characters, the digest form NewLAN requires; one character fewer, or upper
// case, is refused in the input checks.
const std::string kLANDevice(64, 'a');
const std::string kClientKey = encoding::Base64Encode(std::string(32, '\x07'));
// A fixed Unix time, so expiries in the checkAccess cases are exact offsets from it.
constexpr std::int64_t kNow = 1'800'000'000;

devwire::Access access(std::int64_t expiresAt) {
  return {.Version = 1,
          .DeviceID = kLANDevice,
          .Session = "s1",
          .Revision = 4,
          .Subject = "ops@example.test",
          .ClientPublicKey = kClientKey,
          .IssuedAt = kNow,
          .ExpiresAt = expiresAt};
}

accessResponse reply(const devwire::Access& a, std::int64_t expiresAt) {
  accessResponse r;
  // The payload is base64 of the grant's JSON; checkAccess never reads the signature text.
  r.Grant = {encoding::Base64Encode(json::Encode(a)), "signature"};
  r.ExpiresAt = expiresAt;
  r.Session = "s1";
  r.Revision = 4;
  // checkAccess compares only DeveloperPublicKey; the private key is parsed only when NewLAN
  // derives the session key.
  r.DeveloperPrivateKey = "unused here";
  r.DeveloperPublicKey = "dev-key";
  // Version 1, a device key and port 8443; each renewal case changes one of these.
  r.Transport = {1, "device-key", 8443};
  return r;
}

// The default expiry is 300 seconds after kNow, inside the 330-second window.
accessResponse reply(std::int64_t expiresAt = kNow + 300) {
  return reply(access(expiresAt), expiresAt);
}

// The checks of an access reply, in their order.
TEST(CheckAccess, Replies) {
  // The reply held when a case is a renewal; it equals reply(), so only the field a case changes
  // differs. A grant expiry that differs from the reply's (200 against 300 seconds) is refused
  // like any other payload mismatch.
  const accessResponse held = reply();
  struct Case {
    std::string name;
    accessResponse r;
    bool renewal;
    std::string error;
  } cases[] = {
      {"330 seconds ahead", reply(kNow + 330), false, "(no error)"},
      {"331 seconds ahead", reply(kNow + 331), false, "invalid local access grant"},
      {"expiring now", reply(kNow), false, "invalid local access grant"},
      {"one second left", reply(kNow + 1), false, "(no error)"},
      {"no session",
       [] {
         auto r = reply();
         r.Session.clear();
         return r;
       }(),
       false,
       "invalid local access grant"},
      {"revision 0",
       [] {
         auto r = reply();
         r.Revision = 0;
         return r;
       }(),
       false,
       "invalid local access grant"},
      {"payload not base64",
       [] {
         // A payload that strict base64 decoding refuses fails at decoding, yet gets the same
         // message as a mismatch.
         auto r = reply();
         r.Grant.Payload = "e30";
         return r;
       }(),
       false,
       "local grant differs from the selected device or connection identity"},
      {"payload not JSON",
       [] {
         // Valid base64 of text that is not complete JSON; JSON errors also share the mismatch
         // message.
         auto r = reply();
         r.Grant.Payload = encoding::Base64Encode("{");
         return r;
       }(),
       false,
       "local grant differs from the selected device or connection identity"},
      {"another client key",
       [] {
         auto a = access(kNow + 300);
         a.ClientPublicKey = encoding::Base64Encode(std::string(32, '\x08'));
         return reply(a, kNow + 300);
       }(),
       false,
       "local grant differs from the selected device or connection identity"},
      {"another device",
       [] {
         auto a = access(kNow + 300);
         a.DeviceID = std::string(64, 'b');
         return reply(a, kNow + 300);
       }(),
       false,
       "local grant differs from the selected device or connection identity"},
      {"payload version 2",
       [] {
         auto a = access(kNow + 300);
         a.Version = 2;
         return reply(a, kNow + 300);
       }(),
       false,
       "local grant differs from the selected device or connection identity"},
      {"payload expiry differs",
       reply(access(kNow + 200), kNow + 300),
       false,
       "local grant differs from the selected device or connection identity"},
      {"payload session differs",
       [] {
         auto a = access(kNow + 300);
         a.Session = "s2";
         return reply(a, kNow + 300);
       }(),
       false,
       "local grant differs from the selected device or connection identity"},
      {"renewal", reply(kNow + 320), true, "(no error)"},
      {"renewal on another port",
       [] {
         // A renewal whose only change is its expiry (the reply at kNow + 320) passes; a changed
         // port is refused.
         auto r = reply();
         r.Transport.Port = 8444;
         return r;
       }(),
       true,
       "local session or device transport changed; reconnect"},
      {"renewal with another device key",
       [] {
         auto r = reply();
         r.Transport.PublicKey = "other";
         return r;
       }(),
       true,
       "local session or device transport changed; reconnect"},
      {"renewal with another developer key",
       [] {
         auto r = reply();
         r.DeveloperPublicKey = "other";
         return r;
       }(),
       true,
       "local session or device transport changed; reconnect"},
      {"renewal of another revision",
       [] {
         // Payload and reply agree on revision 5, so the grant check passes and only the
         // comparison with the held revision 4 fails.
         auto a = access(kNow + 300);
         a.Revision = 5;
         auto r = reply(a, kNow + 300);
         r.Revision = 5;
         return r;
       }(),
       true,
       "local session or device transport changed; reconnect"},
  };
  // Cases marked as renewals pass held; the others pass nullptr, as for a first grant.
  for (const auto& c : cases) {
    EXPECT_EQ(testing::ErrorOf([&] {
                checkAccess(c.r, kNow, kLANDevice, kClientKey, c.renewal ? &held : nullptr);
              }),
              c.error)
        << c.name;
  }
}

// A call renews first when 10 seconds or fewer remain, or less than half of the grant's lifetime.
TEST(RenewalDue, Thresholds) {
  // 165 of 330 is not due because twice 165 equals 330; 11 of 20 is above 10 seconds and 22 is not
  // below 20; 10 seconds left is due whatever the lifetime.
  struct Case {
    std::int64_t left, lifetime;
    bool due;
  } cases[] = {
      {320, 330, false},
      {165, 330, false},
      {164, 330, true},
      {11, 20, false},
      {10, 20, true},
      {10, 330, true},
      {0, 330, true},
      {-5, 330, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renewalDue(kNow, kNow + c.left, c.lifetime), c.due) << c.left << " of " << c.lifetime;
  }
}

// What NewLAN checks before it asks the service for anything.
TEST(NewLAN, InputChecks) {
  // No case gets as far as asking this service; each fails in NewLAN's own checks.
  op::Profile profile{
      .URL = "http://127.0.0.1:1", .Team = "acme", .Project = "plant-1", .Token = "t"};
  struct Case {
    std::string project, device, host, error;
  } cases[] = {
      {"", kLANDevice, "192.0.2.1", "project, exact device identity and LAN host required"},
      {"Plant", kLANDevice, "192.0.2.1", "project, exact device identity and LAN host required"},
      {"plant-1",
       kLANDevice.substr(1),
       "192.0.2.1",
       "project, exact device identity and LAN host required"},
      {"plant-1",
       std::string(64, 'A'),
       "192.0.2.1",
       "project, exact device identity and LAN host required"},
      {"plant-1", kLANDevice, "", "project, exact device identity and LAN host required"},
      {"plant-1",
       kLANDevice,
       "fe80::1%eth0",
       "invalid LAN host; supply a bare IP address or hostname"},
      {"plant-1", kLANDevice, "[::1]", "invalid LAN host; supply a bare IP address or hostname"},
      {"plant-1", kLANDevice, "-device", "invalid LAN host; supply a bare IP address or hostname"},
      {"plant-1", kLANDevice, "dev ice", "invalid LAN host; supply a bare IP address or hostname"},
      {"plant-1",
       kLANDevice,
       "device:22",
       "invalid LAN host; supply a bare IP address or hostname"},
  };
  for (const auto& c : cases) {
    // The cases cover an empty or upper-case project, a 63-character or upper-case device, an
    // empty host, and hosts with a zone, brackets, a leading hyphen, a space or a port.
    profile.Project = c.project;
    EXPECT_EQ(testing::ErrorOf([&] { NewLAN(Context::Background(), c.device, c.host, profile); }),
              c.error)
        << c.project << " " << c.host;
  }
}

// A client holding a grant from a loopback service refuses requests it must not send before it
// reaches any device.
TEST(LANClient, RequestChecksBeforeTheDevice) {
  // A seed of 0x01 bytes followed by 32 bytes of 0x02 as the public half; they need not form a key
  // pair, since renew only sends the second half.
  const std::string clientKey = std::string(32, '\x01') + std::string(32, '\x02');
  const std::string clientPublic = encoding::Base64Encode(clientKey.substr(32));
  ::molv::testing::TestServer service([&](const std::string& raw) {
    // The grant is timed by the real clock, because renew checks it against the current Unix time
    // rather than kNow.
    const std::int64_t now = std::time(nullptr);
    devwire::Access a = access(now + 300);
    a.ClientPublicKey = clientPublic;
    accessResponse r = reply(a, now + 300);
    // The client's key arrives in the request body.
    EXPECT_NE(raw.find(R"({"clientPublicKey":")" + clientPublic + R"("})"), std::string::npos);
    return ::molv::testing::Reply{
        ::molv::testing::TestServer::Response(200, "OK", {}, json::Encode(r))};
  });
  op::Profile profile;
  profile.URL = service.Origin();
  profile.Team = "acme";
  profile.Token = "t";
  // Built directly rather than through NewLAN, so no device URL or HTTP client is set; both calls
  // below are expected to fail before they would need them.
  LANClient client(op::Client{profile},
                   "/fleets/plant-1/devices/" + kLANDevice + "/local-mode/access",
                   kLANDevice,
                   clientKey);
  client.renew(Context::Background());
  EXPECT_EQ(client.Access().Session, "s1");

  devwire::Request other;
  other.Version = 1;
  other.Operation = "base";
  other.Session = "s2";
  devwire::Request big;
  big.Version = 1;
  // An operation of 64500 bytes, which requestLine rejects as oversized.
  big.Operation = std::string(64500, 'x');
  EXPECT_EQ(testing::ErrorOf([&] { client.Call(Context::Background(), other, {}); }),
            "local session changed");
  EXPECT_EQ(testing::ErrorOf([&] { client.Call(Context::Background(), big, {}); }),
            "oversized local request");
  // Only the access request reached the service: with about 300 of about 300 seconds left, neither
  // call renewed.
  EXPECT_EQ(service.Requests().size(), 1u);
}

}  // namespace
}  // namespace molv::localdev
