#pragma once

#include <string_view>

// The package's fixed identifier patterns, compiled once and shared read-only. Each must match the
// whole text; a trailing line break never matches.
namespace molv::protocol {

bool matchCapability(std::string_view text);
bool matchEnvironmentName(std::string_view text);
bool matchHealthExecutable(std::string_view text);
bool matchBoard(std::string_view text);
bool matchDtparam(std::string_view text);
bool matchDtoverlay(std::string_view text);
// Volume, service and hardware set names.
bool matchName(std::string_view text);
bool matchServiceImage(std::string_view text);
bool matchMountTarget(std::string_view text);
// Team and project IDs.
bool matchIdentifier(std::string_view text);
// Recovery session IDs.
bool matchSessionID(std::string_view text);

}  // namespace molv::protocol
