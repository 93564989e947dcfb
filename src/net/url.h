#pragma once

// Package-internal: what a request needs of a URL on top of core's parser.

#include <string>
#include <string_view>

#include "core/url.h"

namespace molv::net {

// url::Parse plus what a request needs: scheme http or https and a host, which comes back in
// lower case.
url::URL parseRequestURL(std::string_view text);

// The port to connect to: the written one, else the scheme's default.
std::string effectivePort(const url::URL& u);

}  // namespace molv::net
