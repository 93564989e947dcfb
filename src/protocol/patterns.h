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
// Team, project, profile name, release train and token IDs: [a-z][a-z0-9-]{0,47}
bool matchIdentifier(std::string_view text);
// 64 lower-case hexadecimal digits: device identities, platform release IDs, SHA-256 values.
bool matchDigest(std::string_view text);
// Board serial numbers in installer status reports: [0-9a-f]{8,64}
bool matchBoardSerial(std::string_view text);
// Recovery session IDs.
bool matchSessionID(std::string_view text);

}  // namespace molv::protocol
