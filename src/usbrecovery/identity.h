#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/usb.h"
#include "usbrecovery/discovery.h"

// What a device on the USB recovery link says about itself, and the checks that tie it to the
// TLS peer, this laptop's key and the operator's selection.
namespace molv::usbrecovery {

// Bound of the hello reply's body.
inline constexpr std::size_t kMaxHelloBody = 8192;

// The proof in a hello reply: status 200 and a body of at most 8,192 bytes (overLimit: the body
// had more) that reads as a proof. Anything else is "USB recovery identity unavailable".
protocol::USBProof ReadHello(int status, std::string_view body, bool overLimit);

// What the identity must match: the pinned TLS key and this opening's key (raw 32 bytes), the
// team, and the project and device when they were selected (empty: any).
struct Selection {
  std::string PinnedKey;
  std::string ClientKey;
  std::string Organization;
  std::string Project;
  std::string Device;
};

// Verifies the proof and compares its identity with the selection.
protocol::USBIdentity CheckIdentity(const protocol::USBProof& proof, const Selection& selection);

// Verifies a renewal's proof and checks that it names the session accepted at opening: the same
// keys, device, session, team and project (nonce, board, medium and batch may change).
protocol::USBIdentity CheckRenewal(const protocol::USBProof& proof,
                                   const protocol::USBIdentity& accepted);

// The one reply left after keeping those of device (all when it is empty); anything else is
// "select exactly one USB device with --device (or --usb-interface)".
Discovery SelectDevice(const std::vector<Discovery>& replies, std::string_view device);

// The device's TLS key for one opening: the first handshake pins it and every later one must show
// the same. Shared by the opening's connections.
class DevicePin {
 public:
  // The handshake's check of the device's certificates (DER, leaf first).
  void Check(std::span<const std::string> chain);
  // The pinned raw 32-byte key; empty before the first handshake.
  std::string Key() const;

 private:
  mutable std::mutex mu_;
  std::string key_;
};

}  // namespace molv::usbrecovery
