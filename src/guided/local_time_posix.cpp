/*
 * Reads the local zone's offset east of UTC at moment t from the tm_gmtoff field that localtime_r
 * fills in.
 */
#include <ctime>

#include "guided/internal/local_time.h"

namespace molv::guided {

std::chrono::seconds localOffset(std::chrono::sys_seconds t) {
  const std::time_t when = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  // A failed conversion reports no offset.
  if (::localtime_r(&when, &local) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
}

}  // namespace molv::guided
