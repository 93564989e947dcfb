// What a device answers: the SSH transport's reply envelope and the status reply that dev status
// reads. Each fails with its own texts; a status that passes prints exactly one line.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "localdev/status.h"
#include "localdev/target.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void status(std::string_view reply) {
  for (bool lan : {false, true}) {
    std::ostringstream out;
    std::string error;
    try {
      molv::localdev::printStatus(out, reply, lan);
    } catch (const molv::Error& e) {
      error = e.Text();
    }
    const std::string line = out.str();
    if (error.empty() ||
        error == "wait for the device to acknowledge local mode and finish recovery") {
      check(line.starts_with("Device ") && line.find('\n') == line.size() - 1);
    } else {
      check(line.empty());
      check(error == "invalid local development status" ||
            error == "device reached; local development is not acknowledged" ||
            error == "invalid local development receipt");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  status(text);
  std::string value;
  try {
    value = molv::localdev::replyValue(text);
  } catch (const molv::Error& e) {
    check(e.Text() == "device rejected local development request");
    return 0;
  }
  check(value.empty() || molv::json::Valid(value));
  status(value);
  return 0;
}
