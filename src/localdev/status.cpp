/*
 * Decodes a status reply into only the members the line needs, ignoring all others. It then checks
 * the device's claims against its report and prints one line. Failures come in three kinds: a
 * reply that does not decode, a development section that is missing or unsupported, and a receipt
 * whose values are malformed or disagree. Nothing is written until every check passes, and a
 * device that is not ready still fails after its line is written.
 */
#include "localdev/status.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/stream.h"

namespace molv::localdev {

namespace {

// The parts of the status reply that the line needs.
struct summaryClaims {
  std::string DeviceID;
  std::string DataMode;
  std::string Session;
  std::int64_t Revision = 0;
};
struct summaryReport {
  std::string Phase;
  std::string Session;
  std::int64_t Revision = 0;
};
struct summaryDevelopment {
  bool Supported = false;
  // Claims and Report are optional, so a missing or null claims or report still decodes and is
  // then refused as not acknowledged.
  std::optional<summaryClaims> Claims;
  std::optional<summaryReport> Report;
};
struct statusSummary {
  bool Ready = false;
  std::optional<summaryDevelopment> Development;
};

// clang-format off
inline constexpr auto JsonFields(const summaryClaims*) {
  return json::Fields(json::Member("deviceId", &summaryClaims::DeviceID),
                      json::Member("dataMode", &summaryClaims::DataMode),
                      json::Member("session", &summaryClaims::Session),
                      json::Member("revision", &summaryClaims::Revision));
}
inline constexpr auto JsonFields(const summaryReport*) {
  return json::Fields(json::Member("phase", &summaryReport::Phase),
                      json::Member("session", &summaryReport::Session),
                      json::Member("revision", &summaryReport::Revision));
}
inline constexpr auto JsonFields(const summaryDevelopment*) {
  return json::Fields(json::Member("supported", &summaryDevelopment::Supported),
                      json::Member("claims", &summaryDevelopment::Claims),
                      json::Member("report", &summaryDevelopment::Report));
}
inline constexpr auto JsonFields(const statusSummary*) {
  return json::Fields(json::Member("ready", &statusSummary::Ready),
                      json::Member("development", &statusSummary::Development));
}
// clang-format on

std::optional<std::string_view> dataLabel(std::string_view mode) {
  // Any data mode other than these three gives no label, and the receipt is then refused as
  // invalid.
  if (mode == "shared") return "live (shared)";
  if (mode == "clone") return "disposable clone";
  if (mode == "empty") return "disposable blank";
  return std::nullopt;
}

// Phase names must match exactly, so "Local" counts as unknown.
bool knownPhase(std::string_view phase) {
  for (std::string_view p : {"managed", "enabling", "local", "restoring", "error"}) {
    if (phase == p) return true;
  }
  return false;
}

}  // namespace

void printStatus(std::ostream& out, std::string_view reply, bool lan) {
  statusSummary s;
  try {
    json::Decode(reply, s);
  } catch (const Error&) {
    throw Error("invalid local development status");
  }
  if (!s.Development || !s.Development->Supported || !s.Development->Claims ||
      !s.Development->Report) {
    throw Error("device reached; local development is not acknowledged");
  }
  const summaryClaims& claims = *s.Development->Claims;
  const summaryReport& report = *s.Development->Report;
  const std::optional<std::string_view> data = dataLabel(claims.DataMode);
  // The device ID must be 64 lower-case hex digits and the session 32. The claimed session and
  // revision must equal the report's, and the revision must be positive. For example, claims
  // revision 7 against report revision 8 fails here.
  if (!encoding::IsLowerHex(claims.DeviceID, 64) || !encoding::IsLowerHex(claims.Session, 32) ||
      claims.Session != report.Session || claims.Revision <= 0 ||
      claims.Revision != report.Revision || !data || !knownPhase(report.Phase)) {
    throw Error("invalid local development receipt");
  }
  // Ready needs both the top-level flag and the "local" phase. A missing ready decodes as false.
  const bool ready = s.Ready && report.Phase == "local";
  // Only the first 12 hex digits of the device ID are printed.
  platform::WriteStream(out,
                        "Device " + claims.DeviceID.substr(0, 12) +
                            (ready ? " ready" : " not ready") + " \u00b7 phase=" + report.Phase +
                            " \u00b7 data=" + std::string(*data) +
                            " \u00b7 session=" + claims.Session + " \u00b7 reachable via " +
                            (lan ? "pinned LAN" : "pinned SSH") + "\n");
  // Thrown after the line is written, so a caller sees both the state and the failure.
  if (!ready) throw Error("wait for the device to acknowledge local mode and finish recovery");
}

}  // namespace molv::localdev
