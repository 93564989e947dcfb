/*
 * Rejects a focused log query unless it belongs to a logs request with no sources and a service
 * that matchName accepts. It also needs 0 to 1000 lines, with 0 allowed only when following, a
 * start within a week and a minute before now up to a minute after, and an event only from the
 * supervisor.
 */
#include "protocol/support.h"

#include "core/error.h"
#include "protocol/patterns.h"

namespace molv::protocol {

namespace {

constexpr std::int64_t kMaxTail = 1000;
// A week back, with a minute either way for clocks that disagree.
constexpr std::int64_t kMaxAge = 7 * 24 * 60 * 60;
constexpr std::int64_t kClockSkew = 60;

bool valid(const LogQuery& q, std::string_view kind, std::string_view service,
           const std::vector<std::string>& sources, std::int64_t now) {
  if (kind != "logs" || !sources.empty() || !matchName(service)) return false;
  if (q.Tail < 0 || q.Tail > kMaxTail || (q.Tail == 0 && !q.Follow)) return false;
  // Since 0 skips the window check. With now at 1'700'000'000, accepted starts run from
  // 1'699'395'140 to 1'700'000'060.
  if (q.Since != 0 &&
      (q.Since < 0 || q.Since < now - kMaxAge - kClockSkew || q.Since > now + kClockSkew)) {
    return false;
  }
  return q.Event.empty() ||
         (service == "supervisor" && (q.Event == "deployment" || q.Event == "local-mode"));
}

}  // namespace

void Validate(const std::optional<LogQuery>& query, std::string_view kind, std::string_view service,
              const std::vector<std::string>& sources, std::chrono::system_clock::time_point now) {
  if (!query) return;
  // Flooring keeps whole seconds, so a time half a second past a second is bounded by that second.
  const std::int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (!valid(*query, kind, service, sources, nowSeconds)) {
    throw Error("invalid focused log query");
  }
}

}  // namespace molv::protocol
