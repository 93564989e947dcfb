#pragma once

#include <string_view>

namespace molv::op {

// The built-in service origins, chosen when the program is built.
extern const std::string_view kDefaultManagementOrigin;
extern const std::string_view kDefaultBrowserOrigin;

// The three letters every browser session token of the service begins with, fixed at build time.
extern const std::string_view kSessionTokenPrefix;

}  // namespace molv::op
