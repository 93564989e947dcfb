#pragma once

#include <ostream>
#include <string_view>

// The one line of dev status.
namespace molv::localdev {

// Reads the reply value of the "status" operation, checks the device's local-mode receipt and
// writes its line: the device, whether it is ready, its phase and data mode, the session and how
// it is reached (lan: over the LAN transport). A device that is not ready fails after its line.
void printStatus(std::ostream& out, std::string_view reply, bool lan);

}  // namespace molv::localdev
