#include "usbrecovery/identity.h"

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"

namespace molv::usbrecovery {

protocol::USBProof ReadHello(int status, std::string_view body, bool overLimit) {
  const Error unavailable("USB recovery identity unavailable");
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
  protocol::USBIdentity id = proof.Verify();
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
  if (id.PublicKey != accepted.PublicKey || id.ClientPublicKey != accepted.ClientPublicKey ||
      id.DeviceID != accepted.DeviceID || id.ID != accepted.ID ||
      id.Organization != accepted.Organization || id.Project != accepted.Project) {
    throw changed;
  }
  return id;
}

}  // namespace molv::usbrecovery
