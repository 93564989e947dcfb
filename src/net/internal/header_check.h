#pragma once

#include <exception>

#include "net/http.h"

namespace molv::net {

// Why a header must not be sent, or null when it may: its name must be a token, and its value
// free of control characters other than tab (a CR, LF or NUL would end the line early and start
// another). The check of every header either client sends; the value is never shown, since it may
// be a credential.
std::exception_ptr headerFault(const Header& header);

}  // namespace molv::net
