#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "provision/status.h"

// The installer status protocol: HMAC-SHA-256 envelopes on UDP that only the holder of an
// installer's observer capability can ask for and verify.
namespace molv::monitor {

inline constexpr std::uint16_t kStatusPort = 53525;
// The largest envelope, and the largest flat JSON object read.
inline constexpr std::size_t kMaxDatagramBytes = 1200;
inline constexpr std::string_view kChallengeKind = "challenge";
inline constexpr std::string_view kStatusKind = "status";

// The capabilities of a monitor, by key ID.
using observerTable = std::map<std::string, provision::provisionObserver>;

// One datagram: the inner record's JSON text in base64 and its MAC.
struct provisionStatusEnvelope {
  std::string Protocol;
  std::string Kind;
  std::string KeyID;
  std::string Payload;
  std::string MAC;
};

// What the monitor broadcasts: the installer it asks for and the nonce the answer must carry.
struct provisionChallenge {
  std::int64_t SchemaVersion = 0;
  std::string SetupID;
  std::string FactoryReleaseID;
  std::string Nonce;
};

// One installer's report.
struct provisionStatus {
  std::int64_t SchemaVersion = 0;
  std::string SetupID;
  std::string FactoryReleaseID;
  std::string SessionID;
  std::string Board;
  std::string BoardSerial;
  std::string TargetModel;
  std::string TargetSerial;
  std::string Phase;
  std::int64_t Sequence = 0;
  std::int64_t ElapsedMs = 0;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
  bool PowerOff = false;
  std::string Nonce;
};

// Whether phase is one of the installer's status phases; "complete" and "error" are final.
bool provisionStatusPhase(std::string_view phase);

// The strict reading of a flat JSON object: at most 1,200 bytes, every member of the record
// exactly once by its exact name, no null, object or array values, nothing after it.
void provisionStatusJSON(std::string_view text, provisionStatusEnvelope& out);
void provisionStatusJSON(std::string_view text, provisionChallenge& out);
void provisionStatusJSON(std::string_view text, provisionStatus& out);

// The envelope of kind "challenge" or "status" around the record, authenticated with the
// capability's key.
std::string encodeProvisionPacket(const provision::provisionObserver& observer,
                                  std::string_view kind, const provisionChallenge& record);
std::string encodeProvisionPacket(const provision::provisionObserver& observer,
                                  std::string_view kind, const provisionStatus& record);

// Opens a datagram of the expected kind with the capability its key ID names and fills the
// record; returns that capability. The MAC is checked before the record is read.
const provision::provisionObserver& decodeProvisionPacket(std::string_view datagram,
                                                          std::string_view kind,
                                                          const observerTable& observers,
                                                          provisionChallenge& out);
const provision::provisionObserver& decodeProvisionPacket(std::string_view datagram,
                                                          std::string_view kind,
                                                          const observerTable& observers,
                                                          provisionStatus& out);

// A status datagram that authenticates and belongs to the active observer session: the
// capability's installer and the monitor's current nonce.
provisionStatus decodeProvisionStatus(std::string_view datagram, const observerTable& observers,
                                      std::string_view nonce);

// clang-format off
inline constexpr auto JsonFields(const provisionStatusEnvelope*) {
  using E = provisionStatusEnvelope;
  return json::Fields(json::Member("protocol", &E::Protocol),
                      json::Member("kind", &E::Kind),
                      json::Member("keyId", &E::KeyID),
                      json::Member("payload", &E::Payload),
                      json::Member("mac", &E::MAC));
}
inline constexpr auto JsonFields(const provisionChallenge*) {
  using C = provisionChallenge;
  return json::Fields(json::Member("schemaVersion", &C::SchemaVersion),
                      json::Member("setupId", &C::SetupID),
                      json::Member("factoryReleaseId", &C::FactoryReleaseID),
                      json::Member("nonce", &C::Nonce));
}
inline constexpr auto JsonFields(const provisionStatus*) {
  using S = provisionStatus;
  return json::Fields(json::Member("schemaVersion", &S::SchemaVersion),
                      json::Member("setupId", &S::SetupID),
                      json::Member("factoryReleaseId", &S::FactoryReleaseID),
                      json::Member("sessionId", &S::SessionID),
                      json::Member("board", &S::Board),
                      json::Member("boardSerial", &S::BoardSerial),
                      json::Member("targetModel", &S::TargetModel),
                      json::Member("targetSerial", &S::TargetSerial),
                      json::Member("phase", &S::Phase),
                      json::Member("sequence", &S::Sequence),
                      json::Member("elapsedMs", &S::ElapsedMs),
                      json::Member("bytesDone", &S::BytesDone),
                      json::Member("bytesTotal", &S::BytesTotal),
                      json::Member("powerOff", &S::PowerOff),
                      json::Member("nonce", &S::Nonce));
}
// clang-format on

}  // namespace molv::monitor
