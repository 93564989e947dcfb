/*
 * Exercises the status protocol end to end through a peer that holds one observer capability and
 * can build envelopes by hand. The peer computes its MACs separately from the library, so each
 * round trip confirms that both sides frame the MAC message in the same way. The cases cover the
 * encoding limits, the strict reading of flat objects, the error text of each datagram refusal in
 * the order decodePacket makes its checks, and the session checks of decodeProvisionStatus
 * together with their inclusive bounds.
 */
#include "monitor/status.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "crypto/hmac.h"
#include "testing/testing.h"

namespace molv::monitor {
namespace {

using provision::provisionObserver;

// Shared values; the status built below must carry this factory ID and nonce to pass the session
// checks.
const std::string kFactory(64, 'f');
const std::string kNonce = std::string(32, 'a') + std::string(32, '1');

// Both sides in one place: a capability, a table keyed by its key ID, and helpers that build valid
// or altered datagrams.
struct statusPeer {
  provisionObserver observer = provision::newProvisionObserver(kFactory);
  observerTable table{{observer.keyID(), observer}};

  provisionStatus status() const {
    // A status that passes every session check; each refusing case below changes exactly one
    // member of it.
    return provisionStatus{.SchemaVersion = 1,
                           .SetupID = observer.SetupID,
                           .FactoryReleaseID = kFactory,
                           .SessionID = std::string(32, '5'),
                           .Board = "nanopi-m5",
                           .BoardSerial = "0123abcd",
                           .TargetModel = "Fast SSD 1TB",
                           .TargetSerial = "S1",
                           .Phase = "writing-root-a",
                           .Sequence = 7,
                           .ElapsedMs = 1000,
                           .BytesDone = 1,
                           .BytesTotal = 3,
                           .PowerOff = true,
                           .Nonce = kNonce};
  }

  // The MAC of an inner text as an installer computes it.
  std::string mac(std::string_view kind, std::string_view inner) const {
    // Framed by hand rather than through the library, so a round trip fails if the library's
    // context or separators change.
    std::string message("uqykau-admuerfsu-rxnyka-g6");
    message += '\0';
    message += kind;
    message += '\0';
    message += inner;
    // observer.Key holds the key in base64, and this decodes it directly instead of calling
    // secret().
    const std::string key = encoding::Base64Decode(observer.Key);
    return encoding::HexEncode(crypto::HmacSha256Sum(key, message));
  }

  // An envelope written member by member, so a case can bend any of them.
  std::string envelope(std::string_view kind, std::string_view inner,
                       std::string members = "") const {
    // With no members given, writes a valid envelope for the kind and inner text; a case can pass
    // its own members text instead.
    if (members.empty()) {
      members = "\"protocol\":\"udp-hmac-sha256-v1\",\"kind\":\"" + std::string(kind) +
                "\",\"keyId\":\"" + observer.keyID() + "\",\"payload\":\"" +
                encoding::Base64Encode(inner) + "\",\"mac\":\"" + mac(kind, inner) + "\"";
    }
    return "{" + members + "}";
  }
};

TEST(StatusProtocol, AChallengeAndAStatusGoThereAndBack) {
  const statusPeer peer;
  const provisionChallenge challenge{1, peer.observer.SetupID, kFactory, kNonce};
  const std::string datagram = encodeProvisionPacket(peer.observer, "challenge", challenge);
  provisionChallenge read;
  // The returned reference is the table's own entry, not a copy of it.
  EXPECT_EQ(&decodeProvisionPacket(datagram, "challenge", peer.table, read),
            &peer.table.begin()->second);
  EXPECT_EQ(json::Encode(read), json::Encode(challenge));
  // The receiver checks the bytes as sent, whatever their layout.
  const std::string inner = json::Encode(peer.status()).insert(1, " \n\t") + std::string("  \r\n");
  EXPECT_EQ(json::Encode(decodeProvisionStatus(peer.envelope("status", inner), peer.table, kNonce)),
            json::Encode(peer.status()));
  // A datagram built by the library's own encoder also round-trips.
  EXPECT_EQ(json::Encode(decodeProvisionStatus(
                encodeProvisionPacket(peer.observer, "status", peer.status()), peer.table, kNonce)),
            json::Encode(peer.status()));
}

TEST(StatusProtocol, EncodingNeedsAValidCapabilityAKindAndRoom) {
  const statusPeer peer;
  provisionObserver broken = peer.observer;
  // Shortening the key by one character makes secret() fail, which encoding reports as an
  // authority error.
  broken.Key.pop_back();
  const provisionChallenge challenge{1, peer.observer.SetupID, kFactory, kNonce};
  EXPECT_EQ(testing::ErrorOf([&] { encodeProvisionPacket(broken, "challenge", challenge); }),
            "invalid provisioning packet authority");
  // An unsupported kind gets the same text even though the key is valid.
  EXPECT_EQ(testing::ErrorOf([&] { encodeProvisionPacket(peer.observer, "hello", challenge); }),
            "invalid provisioning packet authority");
  provisionChallenge large = challenge;
  // An 800-byte nonce grows past 1,200 bytes once it is base64-encoded and wrapped in the
  // envelope.
  large.Nonce = std::string(800, 'a');
  EXPECT_EQ(testing::ErrorOf([&] { encodeProvisionPacket(peer.observer, "challenge", large); }),
            "provisioning datagram exceeds bounds");
}

TEST(StatusProtocol, FlatObjectsAreReadStrictlyInOrder) {
  // Each text is paired with the first error readFlat raises for it, so the order of the checks
  // decides the text. For example, a trailing comma continues the loop and then finds a brace
  // where a quoted name must stand. A numeric protocol passes the flat checks but fails the strict
  // decode with the JSON library's message.
  struct readCase {
    std::string text;
    std::string error;
  } cases[] = {
      {"{" + std::string(1199, ' ') + "}", "status object exceeds bounds"},
      {"[]", "status object required"},
      {"  ", "status object required"},
      {R"({"kind":"a","kind":"b"})", "duplicate or malformed status field"},
      {R"({"Kind":"a"})", "duplicate or malformed status field"},
      {R"({"other":"a"})", "duplicate or malformed status field"},
      {R"({kind:"a"})", "duplicate or malformed status field"},
      {R"({"kind":"a",})", "duplicate or malformed status field"},
      {R"({"kind" "a"})", "invalid status field"},
      {R"({"kind":tru})", "invalid status field"},
      {R"({"kind":null})", "flat status fields required"},
      {R"({"kind": {"a":1}})", "flat status fields required"},
      {R"({"kind":[1]})", "flat status fields required"},
      {R"({"kind":"a" "mac":"b"})", "invalid status object"},
      {R"({"kind":"a"} {})", "invalid status object"},
      {R"({"kind":"a")", "invalid status object"},
      {R"({"kind":"a"})", "incomplete status object"},
      {R"({})", "incomplete status object"},
      {R"({"protocol":1,"kind":"k","keyId":"i","payload":"p","mac":"m"})",
       "json: cannot decode number 1 into member \"protocol\" of type string"},
  };
  for (const auto& c : cases) {
    provisionStatusEnvelope e;
    EXPECT_EQ(testing::ErrorOf([&] { provisionStatusJSON(c.text, e); }), c.error) << c.text;
  }
  provisionStatusEnvelope e;
  const std::string exact = R"( {"protocol":"p","kind":"k","keyId":"i","payload":"x","mac":"m"} )";
  // Padding the text to exactly 1,200 bytes shows that the bound is inclusive; the first case,
  // 1,199 spaces between two braces, is 1,201 bytes.
  provisionStatusJSON(exact + std::string(1200 - exact.size(), ' '), e);
  EXPECT_EQ(e.Protocol + e.Kind + e.KeyID + e.Payload + e.MAC, "pkixm");
}

TEST(StatusProtocol, EveryRefusalOfADatagramHasItsText) {
  const statusPeer peer;
  const std::string inner = json::Encode(peer.status());
  const std::string good = peer.envelope("status", inner);
  // Replaces the first occurrence of from in the valid datagram.
  auto withMember = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string upperMAC = peer.mac("status", inner);
  // An uppercase copy of a valid MAC, which is refused before any key is used.
  for (char& c : upperMAC) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = inner;
  // Changes one byte of the target model but keeps the old MAC.
  changed[changed.find("Fast")] = 'L';
  std::string noPowerOff = inner;
  // Removes the 16 characters of the powerOff member; the envelope built below gives this shorter
  // text a valid MAC, so the refusal comes from the inner read.
  noPowerOff.erase(noPowerOff.find(",\"powerOff\":true"), 16);
  const std::string payload = encoding::Base64Encode(inner);
  // Strips the trailing '=' padding so that canonical base64 decoding refuses the payload.
  std::string unpadded = encoding::Base64Encode(inner + "x");
  while (unpadded.back() == '=') unpadded.pop_back();
  observerTable brokenTable = peer.table;
  // Altering the protocol of the stored capability makes it unusable after the lookup, which is
  // reported as an unknown observer.
  brokenTable.begin()->second.Protocol = "udp-hmac-sha256-v2";

  // The cases follow the order of decodePacket's checks: envelope shape, protocol and kind, key ID
  // and MAC form, the capability, base64, and finally the MAC and the inner record. A null table
  // means the peer's own table.
  struct datagramCase {
    std::string datagram;
    std::string error;
    const observerTable* table = nullptr;
  } cases[] = {
      {withMember("{", "{\"extra\":\"x\","), "invalid provisioning datagram"},
      {withMember(",\"mac\":\"" + peer.mac("status", inner) + "\"", ""),
       "invalid provisioning datagram"},
      {withMember("\"kind\":\"status\"", "\"kind\":\"status\",\"kind\":\"status\""),
       "invalid provisioning datagram"},
      {withMember("\"" + payload + "\"", "null"), "invalid provisioning datagram"},
      {peer.envelope("challenge", inner), "invalid provisioning datagram"},
      {withMember("udp-hmac-sha256-v1", "udp-hmac-sha256-v2"), "invalid provisioning datagram"},
      {good + std::string(1201 - good.size(), ' '), "invalid provisioning datagram"},
      {withMember(peer.mac("status", inner), upperMAC), "unknown provisioning observer"},
      {withMember(peer.mac("status", inner), peer.mac("status", inner).substr(2)),
       "unknown provisioning observer"},
      {withMember(peer.observer.keyID(), std::string(32, '0')), "unknown provisioning observer"},
      {good, "unknown provisioning observer", &brokenTable},
      {withMember(payload, unpadded), "invalid status encoding"},
      {withMember(payload, payload + "\\n"), "invalid status encoding"},
      {withMember(payload, encoding::Base64Encode(changed)), "status authentication failed"},
      {peer.envelope("status", noPowerOff), "status authentication failed"},
      {peer.envelope("status", inner + ",{}"), "status authentication failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::ErrorOf([&] {
                decodeProvisionStatus(c.datagram, c.table ? *c.table : peer.table, kNonce);
              }),
              c.error)
        << c.datagram;
  }
  // The kinds are not interchangeable.
  provisionChallenge challenge;
  // A valid status datagram opened as a challenge fails on its kind before any key is used.
  EXPECT_EQ(
      testing::ErrorOf([&] { decodeProvisionPacket(good, "challenge", peer.table, challenge); }),
      "invalid provisioning datagram");
}

TEST(StatusProtocol, AStatusMustBelongToTheActiveSession) {
  const statusPeer peer;
  const std::string otherNonce(64, 'b');
  // Each case changes one member, yet the datagram still authenticates, so the refusal comes from
  // the session check and not from decodePacket.
  struct sessionCase {
    const char* what;
    void (*bend)(provisionStatus&);
  } refused[] = {
      {"schema", [](provisionStatus& s) { s.SchemaVersion = 2; }},
      {"setup", [](provisionStatus& s) { s.SetupID = std::string(16, '0'); }},
      {"factory", [](provisionStatus& s) { s.FactoryReleaseID = std::string(64, 'e'); }},
      {"session", [](provisionStatus& s) { s.SessionID = std::string(32, 'A'); }},
      {"board", [](provisionStatus& s) { s.Board = "raspberry-pi-3-b-plus"; }},
      {"serial", [](provisionStatus& s) { s.BoardSerial = "0123abc"; }},
      {"serial case", [](provisionStatus& s) { s.BoardSerial = "0123ABCD"; }},
      {"model", [](provisionStatus& s) { s.TargetModel = std::string(49, 'm'); }},
      {"target serial", [](provisionStatus& s) { s.TargetSerial = "S\t1"; }},
      {"target serial byte", [](provisionStatus& s) { s.TargetSerial = "S\x7f"; }},
      {"phase", [](provisionStatus& s) { s.Phase = "done"; }},
      {"sequence", [](provisionStatus& s) { s.Sequence = 0; }},
      {"sequence high", [](provisionStatus& s) { s.Sequence = (std::int64_t{1} << 53) + 1; }},
      {"elapsed", [](provisionStatus& s) { s.ElapsedMs = 604800001; }},
      {"elapsed negative", [](provisionStatus& s) { s.ElapsedMs = -1; }},
      {"done", [](provisionStatus& s) { s.BytesDone = 4; }},
      {"done negative", [](provisionStatus& s) { s.BytesDone = -1; }},
      {"total", [](provisionStatus& s) { s.BytesTotal = (std::int64_t{1} << 36) + 1; }},
      {"nonce", [](provisionStatus& s) { s.Nonce = std::string(64, 'b'); }},
  };
  for (const auto& c : refused) {
    provisionStatus s = peer.status();
    c.bend(s);
    EXPECT_EQ(testing::ErrorOf([&] {
                decodeProvisionStatus(
                    encodeProvisionPacket(peer.observer, "status", s), peer.table, kNonce);
              }),
              "status differs from the active observer session")
        << c.what;
  }
  // The monitor's own nonce must be well-formed too.
  EXPECT_EQ(testing::ErrorOf([&] {
              // The status nonce and the monitor's nonce are equal here, but two characters fall
              // short of the 64 hex characters required, so equality alone is not enough.
              provisionStatus s = peer.status();
              s.Nonce = "ab";
              decodeProvisionStatus(
                  encodeProvisionPacket(peer.observer, "status", s), peer.table, "ab");
            }),
            "status differs from the active observer session");

  // Every bound at its inclusive limit passes, along with an empty target serial, a model of 48
  // '~' characters (0x7e, the top of the printable range) and a 64-character board serial.
  provisionStatus largest = peer.status();
  largest.Sequence = std::int64_t{1} << 53;
  largest.BytesTotal = std::int64_t{1} << 36;
  largest.BytesDone = largest.BytesTotal;
  largest.ElapsedMs = 604800000;
  largest.TargetModel = std::string(48, '~');
  largest.TargetSerial = "";
  largest.Board = "raspberry-pi-5";
  largest.BoardSerial = std::string(64, 'f');
  const provisionStatus read = decodeProvisionStatus(
      encodeProvisionPacket(peer.observer, "status", largest), peer.table, kNonce);
  EXPECT_EQ(read.Sequence, std::int64_t{1} << 53);
  EXPECT_EQ(read.BytesTotal, std::int64_t{1} << 36);
}

TEST(StatusProtocol, TheStatusPhasesAreFixed) {
  // The same 18 phases as kPhases, each of which must be accepted.
  for (const char* phase : {"validating",
                            "admitting-target",
                            "preserving-firmware",
                            "preloading-application",
                            "verifying-application",
                            "partitioning",
                            "writing-root-a",
                            "verifying-root-a",
                            "writing-root-b",
                            "verifying-root-b",
                            "formatting-data",
                            "initializing-data",
                            "verifying-data",
                            "writing-firmware",
                            "verifying-firmware",
                            "final-verification",
                            "complete",
                            "error"}) {
    EXPECT_TRUE(provisionStatusPhase(phase)) << phase;
  }
  // Matching is exact: a change of case fails, and so does the empty string.
  EXPECT_FALSE(provisionStatusPhase("Complete"));
  EXPECT_FALSE(provisionStatusPhase(""));
}

}  // namespace
}  // namespace molv::monitor
