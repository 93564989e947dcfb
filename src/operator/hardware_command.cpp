// molv hardware: the built-in catalogue as one compact JSON line; further words are ignored.
#include <ostream>
#include <span>
#include <string>

#include "contracts/hardware.h"
#include "core/json.h"
#include "operator/command.h"
#include "platform/stream.h"

namespace molv::op {

void printHardware(std::span<const std::string>, std::ostream& out, std::ostream&) {
  platform::WriteStream(out, json::Encode(contracts::Profiles()) + "\n");
}

}  // namespace molv::op
