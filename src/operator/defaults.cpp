/*
 * Defines the built-in origins and the session-token prefix from build macros. The build fails if
 * any macro is missing or if the prefix is not exactly three characters long.
 */
#include "operator/defaults.h"

#ifndef MOLV_DEFAULT_MANAGEMENT_ORIGIN
#error "MOLV_DEFAULT_MANAGEMENT_ORIGIN must name the built-in management origin"
#endif
#ifndef MOLV_DEFAULT_BROWSER_ORIGIN
#error "MOLV_DEFAULT_BROWSER_ORIGIN must name the built-in browser origin"
#endif
#ifndef MOLV_SESSION_TOKEN_PREFIX
#error "MOLV_SESSION_TOKEN_PREFIX must name the service's session-token prefix"
#endif

namespace molv::op {

const std::string_view kDefaultManagementOrigin = MOLV_DEFAULT_MANAGEMENT_ORIGIN;
const std::string_view kDefaultBrowserOrigin = MOLV_DEFAULT_BROWSER_ORIGIN;
const std::string_view kSessionTokenPrefix = MOLV_SESSION_TOKEN_PREFIX;
// This size check runs at compile time on the macro's own text.
static_assert(std::string_view(MOLV_SESSION_TOKEN_PREFIX).size() == 3);

}  // namespace molv::op
