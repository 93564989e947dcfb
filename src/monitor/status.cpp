/*
 * Builds and opens the authenticated datagrams of the installer status protocol. An outgoing
 * record is encoded as JSON, base64-encoded into an envelope, and given an HMAC-SHA-256 over the
 * context string, the kind and the inner text; the finished envelope must fit in
 * kMaxDatagramBytes. An incoming datagram passes through readFlat twice: once for the envelope,
 * and again for the inner record only after the key lookup, canonical base64 decoding and a
 * constant-time MAC comparison have succeeded. decodeProvisionStatus then checks the authenticated
 * status against the capability it was opened with and the monitor's current nonce.
 */
#include "monitor/status.h"

#include <array>
#include <set>
#include <span>
#include <tuple>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/hmac.h"
#include "operator/patterns.h"

namespace molv::monitor {

namespace {

using provision::provisionObserver;
using provision::statusHex;

// The MAC's domain separation: no other message of the program is keyed this way.
constexpr std::string_view kMACContext = "uqykau-admuerfsu-rxnyka-g6";
// Inclusive upper bounds that decodeProvisionStatus applies to Sequence, ElapsedMs and BytesTotal;
// the tests accept each bound itself and refuse one more.
constexpr std::int64_t kMaxSequence = std::int64_t{1} << 53;
constexpr std::int64_t kMaxElapsedMs = 604800000;
constexpr std::int64_t kMaxBytesTotal = std::int64_t{1} << 36;
// Longest TargetModel or TargetSerial, in bytes, that targetText accepts.
constexpr std::size_t kMaxTargetText = 48;

// The exact, case-sensitive set checked by provisionStatusPhase; any other phase fails the session
// check.
constexpr std::array<std::string_view, 18> kPhases = {"validating",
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
                                                      "error"};
// The only Board values a status may carry; any other string fails decodeProvisionStatus.
constexpr std::array<std::string_view, 3> kBoards = {
    "nanopi-m5", "raspberry-pi-4", "raspberry-pi-5"};

// Views the same bytes as unsigned without copying, so the span is valid only while s's storage
// lives; here that holds because each temporary is used within one full expression.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The four JSON white space characters; anything else, such as a form feed, stops skipSpace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the first index at or after p that is not white space, or text.size() when only white
// space remains.
std::size_t skipSpace(std::string_view text, std::size_t p) {
  while (p < text.size() && isSpace(text[p])) ++p;
  return p;
}

// The first JSON value at p (no white space before it) as its exact text; throws when it is not
// well-formed.
std::string firstValue(std::string_view text, std::size_t p) {
  // The reader starts at p, so the size of the raw text is the amount callers add to p to step
  // past the value.
  json::Reader r(text.substr(p), json::DecodeOptions{.firstValue = true});
  return r.ReadRaw().Text();
}

template <typename T>
std::set<std::string_view> memberNames() {
  // Expands the member tuple that JsonFields returns for T into a set of its JSON names; the null
  // pointer serves only to select the overload.
  return std::apply([](const auto&... m) { return std::set<std::string_view>{m.name...}; },
                    JsonFields(static_cast<const T*>(nullptr)));
}

// The member names are checked one by one as they come, so a repeated or unknown name is refused
// before the rest of the object is looked at.
template <typename T>
void readFlat(std::string_view text, T& out) {
  // Checked before any parsing, which makes the bound inclusive: 1,200 bytes pass and 1,201 fail.
  if (text.size() > kMaxDatagramBytes) throw Error("status object exceeds bounds");
  std::size_t p = skipSpace(text, 0);
  if (p >= text.size() || text[p] != '{') throw Error("status object required");
  ++p;
  // Built once per record type and reused by every later call.
  static const std::set<std::string_view> names = memberNames<T>();
  std::set<std::string> seen;
  const Error malformed("duplicate or malformed status field");
  p = skipSpace(text, p);
  // An empty object skips the loop and then fails the completeness check below.
  if (p < text.size() && text[p] == '}') {
    ++p;
  } else {
    for (;;) {
      p = skipSpace(text, p);
      std::string name;
      try {
        // Names must be quoted JSON strings, so an unquoted name lands here, as does a closing
        // brace that follows a trailing comma.
        if (p >= text.size() || text[p] != '"') throw malformed;
        const std::string raw = firstValue(text, p);
        json::Decode(raw, name);
        p += raw.size();
      } catch (const Error&) {
        throw malformed;
      }
      // An unknown name fails before its value is read; insert returns false as its second value
      // for a name already seen.
      if (!names.contains(name) || !seen.insert(name).second) throw malformed;
      std::string value;
      try {
        p = skipSpace(text, p);
        if (p >= text.size() || text[p] != ':') throw Error("no value");
        p = skipSpace(text, p + 1);
        value = firstValue(text, p);
      } catch (const Error&) {
        throw Error("invalid status field");
      }
      // The first character of the raw value is enough: strings, numbers and booleans pass here,
      // and the strict decode checks their types later.
      if (value == "null" || value.starts_with('{') || value.starts_with('[')) {
        throw Error("flat status fields required");
      }
      // Steps past the value's exact text, then expects either a comma or the closing brace.
      p = skipSpace(text, p + value.size());
      if (p < text.size() && text[p] == ',') {
        ++p;
        continue;
      }
      if (p >= text.size() || text[p] != '}') throw Error("invalid status object");
      ++p;
      break;
    }
  }
  // Anything other than white space after the closing brace is refused, including a second object.
  if (skipSpace(text, p) != text.size()) throw Error("invalid status object");
  // Each name was checked against the members and counted once, so equal sizes mean every member
  // appeared exactly once.
  if (seen.size() != names.size()) throw Error("incomplete status object");
  // The whole text is decoded again, strictly; a type mismatch surfaces with the JSON library's
  // own message rather than one of the texts above.
  json::Decode(text, out, json::DecodeOptions{.strict = true, .exactNames = true});
}

// Joins the context, the kind and the inner text with NUL bytes; because the kind is part of the
// message, the two kinds never share a MAC input for the same inner text.
std::string macMessage(std::string_view kind, std::string_view inner) {
  std::string message(kMACContext);
  message += '\0';
  message += kind;
  message += '\0';
  message += inner;
  return message;
}

template <typename T>
std::string encodePacket(const provisionObserver& observer, std::string_view kind,
                         const T& record) {
  // Both a failing secret() and an unsupported kind report the same authority error; the key is
  // fetched first.
  std::array<std::uint8_t, 32> key{};
  try {
    key = observer.secret();
  } catch (const Error&) {
    throw Error("invalid provisioning packet authority");
  }
  if (kind != kChallengeKind && kind != kStatusKind) {
    throw Error("invalid provisioning packet authority");
  }
  // The MAC covers exactly these bytes, and the payload carries the same bytes base64-encoded, so
  // the receiver can check them without encoding the record again.
  const std::string inner = json::Encode(record);
  const provisionStatusEnvelope envelope{
      .Protocol = std::string(provision::kObserverProtocol),
      .Kind = std::string(kind),
      .KeyID = observer.keyID(),
      .Payload = encoding::Base64Encode(inner),
      .MAC = encoding::HexEncode(crypto::HmacSha256Sum(key, bytesOf(macMessage(kind, inner)))),
  };
  std::string datagram = json::Encode(envelope);
  // Measured after the base64 and hex expansion; the test's 800-byte nonce overflows here.
  if (datagram.size() > kMaxDatagramBytes) throw Error("provisioning datagram exceeds bounds");
  return datagram;
}

template <typename T>
const provisionObserver& decodePacket(std::string_view datagram, std::string_view kind,
                                      const observerTable& observers, T& out) {
  provisionStatusEnvelope envelope;
  try {
    // Every failure to parse the envelope, including an oversized datagram, is reported with this
    // single generic error.
    readFlat(datagram, envelope);
  } catch (const Error&) {
    throw Error("invalid provisioning datagram");
  }
  if (envelope.Protocol != provision::kObserverProtocol || envelope.Kind != kind) {
    throw Error("invalid provisioning datagram");
  }
  const Error unknown("unknown provisioning observer");
  const auto found = observers.find(envelope.KeyID);
  // The MAC's form is checked before any key is used, and a malformed MAC is reported in the same
  // way as an unknown key ID.
  if (found == observers.end() || !statusHex(envelope.MAC, 64)) throw unknown;
  const provisionObserver& observer = found->second;
  std::array<std::uint8_t, 32> key{};
  try {
    key = observer.secret();
  } catch (const Error&) {
    throw unknown;
  }
  // The stored capability must carry the same key ID as the table entry it was found under.
  if (observer.keyID() != envelope.KeyID) throw unknown;
  std::string inner;
  try {
    inner = encoding::Base64DecodeCanonical(envelope.Payload);
  } catch (const Error&) {
    throw Error("invalid status encoding");
  }
  // Computed over the decoded bytes exactly as sent, so layout choices in the inner text, such as
  // extra white space, do not disturb verification.
  const crypto::Digest mac = crypto::HmacSha256Sum(key, bytesOf(macMessage(kind, inner)));
  // statusHex has already limited this to 64 hex characters, which gives 32 bytes.
  const std::string given = encoding::HexDecode(envelope.MAC);
  const Error failed("status authentication failed");
  if (!crypto::ConstantTimeEqual(bytesOf(given), mac)) throw failed;
  try {
    // The inner record is parsed only after the MAC matches; an authentic but malformed record
    // reports the same error as a MAC mismatch.
    readFlat(inner, out);
  } catch (const Error&) {
    throw failed;
  }
  // A reference into observers, valid only for as long as that table entry stays in place.
  return observer;
}

// Allows printable ASCII only, at most 48 bytes, and accepts an empty string; bytes 0x80 and above
// fail one of the two comparisons whether char is signed or not.
bool targetText(std::string_view text) {
  if (text.size() > kMaxTargetText) return false;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

bool provisionStatusPhase(std::string_view phase) { return oneOf(kPhases, phase); }

// Public entry points, one overload per record type, forwarding to readFlat and to the packet
// templates.
void provisionStatusJSON(std::string_view text, provisionStatusEnvelope& out) {
  readFlat(text, out);
}
void provisionStatusJSON(std::string_view text, provisionChallenge& out) { readFlat(text, out); }
void provisionStatusJSON(std::string_view text, provisionStatus& out) { readFlat(text, out); }

std::string encodeProvisionPacket(const provisionObserver& observer, std::string_view kind,
                                  const provisionChallenge& record) {
  return encodePacket(observer, kind, record);
}
std::string encodeProvisionPacket(const provisionObserver& observer, std::string_view kind,
                                  const provisionStatus& record) {
  return encodePacket(observer, kind, record);
}

const provisionObserver& decodeProvisionPacket(std::string_view datagram, std::string_view kind,
                                               const observerTable& observers,
                                               provisionChallenge& out) {
  return decodePacket(datagram, kind, observers, out);
}
const provisionObserver& decodeProvisionPacket(std::string_view datagram, std::string_view kind,
                                               const observerTable& observers,
                                               provisionStatus& out) {
  return decodePacket(datagram, kind, observers, out);
}

provisionStatus decodeProvisionStatus(std::string_view datagram, const observerTable& observers,
                                      std::string_view nonce) {
  provisionStatus s;
  const provisionObserver& observer = decodeProvisionPacket(datagram, kStatusKind, observers, s);
  // Every check runs on a record that has already authenticated, and any failure gives this one
  // message. For example, with BytesTotal 3, a BytesDone of 1 passes and a BytesDone of 4 fails.
  // The monitor's own nonce must itself pass statusHex(nonce, 64), so a short nonce is refused
  // even when the status carries the same value. PowerOff is not checked.
  const bool accepted =
      s.SchemaVersion == 1 && s.SetupID == observer.SetupID &&
      s.FactoryReleaseID == observer.FactoryReleaseID && statusHex(s.SessionID, 32) &&
      oneOf(kBoards, s.Board) && op::boardSerialPattern().Match(s.BoardSerial) &&
      targetText(s.TargetModel) && targetText(s.TargetSerial) && provisionStatusPhase(s.Phase) &&
      s.Sequence >= 1 && s.Sequence <= kMaxSequence && s.ElapsedMs >= 0 &&
      s.ElapsedMs <= kMaxElapsedMs && s.BytesDone >= 0 && s.BytesTotal >= s.BytesDone &&
      s.BytesTotal <= kMaxBytesTotal && statusHex(nonce, 64) && s.Nonce == nonce;
  if (!accepted) throw Error("status differs from the active observer session");
  return s;
}

}  // namespace molv::monitor
