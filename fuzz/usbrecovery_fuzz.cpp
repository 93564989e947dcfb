// Discovery replies come from anything on the link and hello replies from an unproven device: read
// them as the program does; whatever is accepted must re-encode to a reply that is accepted again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "usbrecovery/identity.h"
#include "usbrecovery/internal/discovery.h"

namespace {

namespace usb = molv::usbrecovery;

const std::string kFuzzNonce(64, 'a');

void discoveryReply(std::string_view datagram) {
  const usb::ZonedAddress source{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "usb0", 3};
  const auto reply = usb::acceptReply(datagram, kFuzzNonce, source);
  if (!reply) return;
  if (reply->Port != usb::kRecoveryPort || reply->DeviceID.size() != 64 ||
      reply->Host != "fe80::1%usb0") {
    __builtin_trap();
  }
  if (!usb::acceptReply(molv::json::Encode(*reply), kFuzzNonce, source)) __builtin_trap();
}

void hello(std::string_view body) {
  molv::protocol::USBProof proof;
  try {
    proof = usb::ReadHello(200, body, false);
  } catch (const molv::Error&) {
    return;
  }
  const usb::Selection selection{std::string(32, 'k'), std::string(32, 'c'), "acme", "", ""};
  try {
    (void)usb::CheckIdentity(proof, selection);
    __builtin_trap();  // nothing here is signed by the pinned key
  } catch (const molv::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  discoveryReply(text);
  hello(text);
  return 0;
}
