/*
 * Turns a device's hello reply into a signed proof and checks it, first against the operator's
 * selection when a session opens and then, on renewal, against the identity accepted at that
 * point. SelectDevice narrows the discovery replies to one. DevicePin keeps, under a mutex, the
 * first TLS key a handshake shows, so every connection of an opening must show that same key.
 */
#include "usbrecovery/identity.h"

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "crypto/x509.h"

namespace molv::usbrecovery {

protocol::USBProof ReadHello(int status, std::string_view body, bool overLimit) {
  const Error unavailable("USB recovery identity unavailable");
  // Status and size are judged before any decoding; overLimit covers a body that had more than was
  // passed in.
  if (status != 200 || overLimit || body.size() > kMaxHelloBody) throw unavailable;
  protocol::USBProof proof;
  try {
    json::Decode(body, proof);
  } catch (const Error&) {
    throw unavailable;
  }
  return proof;
}

protocol::USBIdentity CheckIdentity(const protocol::USBProof& proof, const Selection& selection) {
  // A failed verification keeps Verify's own error; only a mismatch below gets the selection
  // message.
  protocol::USBIdentity id = proof.Verify();
  // The selection holds raw keys while the identity holds base64, hence the encoding. Organization
  // is compared even when it is empty.
  if (id.PublicKey != encoding::Base64Encode(selection.PinnedKey) ||
      id.ClientPublicKey != encoding::Base64Encode(selection.ClientKey) ||
      id.Organization != selection.Organization ||
      (!selection.Project.empty() && id.Project != selection.Project) ||
      (!selection.Device.empty() && id.DeviceID != selection.Device)) {
    throw Error("USB identity differs from the selected team, project, device or TLS peer");
  }
  return id;
}

protocol::USBIdentity CheckRenewal(const protocol::USBProof& proof,
                                   const protocol::USBIdentity& accepted) {
  const Error changed("USB renewal identity changed");
  protocol::USBIdentity id;
  try {
    id = proof.Verify();
  } catch (const Error&) {
    throw changed;
  }
  // Nonce, Board, Medium and BatchID are left out of the comparison.
  if (id.PublicKey != accepted.PublicKey || id.ClientPublicKey != accepted.ClientPublicKey ||
      id.DeviceID != accepted.DeviceID || id.ID != accepted.ID ||
      id.Organization != accepted.Organization || id.Project != accepted.Project) {
    throw changed;
  }
  return id;
}

Discovery SelectDevice(const std::vector<Discovery>& replies, std::string_view device) {
  const Discovery* chosen = nullptr;
  std::size_t count = 0;
  for (const Discovery& d : replies) {
    if (!device.empty() && d.DeviceID != device) continue;
    chosen = &d;
    ++count;
  }
  // Matches are counted per reply, so one device seen on two interfaces counts twice.
  if (count != 1) throw Error("select exactly one USB device with --device (or --usb-interface)");
  return *chosen;
}

void DevicePin::Check(std::span<const std::string> chain) {
  if (chain.size() != 1) throw Error("USB device key missing");
  const std::optional<std::string> key = crypto::CertificateEd25519Key(chain[0]);
  if (!key) throw Error("USB Ed25519 device required");
  std::lock_guard lock(mu_);
  // An empty key_ means nothing is pinned yet; the first check under the lock pins the key and
  // later checks compare against it.
  if (key_.empty()) {
    key_ = *key;
  } else if (key_ != *key) {
    throw Error("USB device identity changed");
  }
}

std::string DevicePin::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}

}  // namespace molv::usbrecovery
