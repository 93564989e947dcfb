#include <ctime>

#include "guided/internal/local_time.h"

namespace molv::guided {

// The local calendar time read back as if it were UTC differs from t by the zone's offset.
std::chrono::seconds localOffset(std::chrono::sys_seconds t) {
  const __time64_t when = static_cast<__time64_t>(t.time_since_epoch().count());
  std::tm local{};
  if (_localtime64_s(&local, &when) != 0) return std::chrono::seconds{0};
  const __time64_t asUTC = _mkgmtime64(&local);
  if (asUTC == -1) return std::chrono::seconds{0};
  return std::chrono::seconds{asUTC - when};
}

}  // namespace molv::guided
