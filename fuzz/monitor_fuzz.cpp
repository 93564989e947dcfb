// Installer status datagrams come from anyone on the local network: read the input as an
// envelope, as each flat record, as a whole datagram, and as the inner record of a datagram
// sealed with the fuzzer's own key, and check that nothing is accepted that fails the MAC or
// the record checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "crypto/hmac.h"
#include "monitor/status.h"

namespace {

namespace json = molv::json;
namespace monitor = molv::monitor;

const std::string kNonce(64, 'a');

const molv::provision::provisionObserver& observer() {
  static const molv::provision::provisionObserver o{
      .SchemaVersion = 1,
      .Protocol = "udp-hmac-sha256-v1",
      .SetupID = "0123456789abcdef",
      .FactoryReleaseID = std::string(64, 'f'),
      .Key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
  };
  return o;
}

const monitor::observerTable& table() {
  static const monitor::observerTable t{{observer().keyID(), observer()}};
  return t;
}

std::string macOf(std::string_view kind, std::string_view inner) {
  std::string message("uqykau-admuerfsu-rxnyka-g6");
  message += '\0';
  message += kind;
  message += '\0';
  message += inner;
  return molv::encoding::HexEncode(
      molv::crypto::HmacSha256Sum(molv::encoding::Base64Decode(observer().Key), message));
}

// A flat record that reads must read again, the same, from its own encoding.
template <typename T>
void flat(std::string_view text) {
  T record;
  try {
    monitor::provisionStatusJSON(text, record);
  } catch (const molv::Error&) {
    return;
  }
  const std::string encoded = json::Encode(record);
  T again;
  try {
    monitor::provisionStatusJSON(encoded, again);
  } catch (const molv::Error&) {
    // Only a record whose own encoding is too long may fail the second reading.
    if (encoded.size() <= monitor::kMaxDatagramBytes) __builtin_trap();
    return;
  }
  if (json::Encode(again) != encoded) __builtin_trap();
}

// What an accepted datagram must be: an envelope whose MAC is right for its payload, and a
// record of the active session.
void accepted(std::string_view datagram, const monitor::provisionStatus& s) {
  if (datagram.size() > monitor::kMaxDatagramBytes) __builtin_trap();
  monitor::provisionStatusEnvelope e;
  monitor::provisionStatusJSON(datagram, e);
  const std::string inner = molv::encoding::Base64DecodeCanonical(e.Payload);
  if (e.Kind != "status" || e.MAC != macOf("status", inner)) __builtin_trap();
  if (s.Nonce != kNonce || s.SetupID != observer().SetupID || s.Sequence < 1 || s.BytesDone < 0 ||
      s.BytesDone > s.BytesTotal || !monitor::provisionStatusPhase(s.Phase)) {
    __builtin_trap();
  }
  // What was accepted goes there and back.
  const monitor::provisionStatus again = monitor::decodeProvisionStatus(
      monitor::encodeProvisionPacket(observer(), "status", s), table(), kNonce);
  if (json::Encode(again) != json::Encode(s)) __builtin_trap();
}

void datagram(std::string_view d) {
  monitor::provisionStatus s;
  try {
    s = monitor::decodeProvisionStatus(d, table(), kNonce);
  } catch (const molv::Error&) {
    return;
  }
  accepted(d, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  flat<monitor::provisionStatusEnvelope>(text);
  flat<monitor::provisionChallenge>(text);
  flat<monitor::provisionStatus>(text);
  datagram(text);
  // Sealed with the right key, the input reaches the record checks.
  if (size <= 900) {
    datagram("{\"protocol\":\"udp-hmac-sha256-v1\",\"kind\":\"status\",\"keyId\":\"" +
             observer().keyID() + "\",\"payload\":\"" + molv::encoding::Base64Encode(text) +
             "\",\"mac\":\"" + macOf("status", text) + "\"}");
  }
  return 0;
}
