/*
 * Decodes the embedded installer card layout anew on every call.
 */
#include "contracts/provisioning_media.h"

#include "contracts/embedded.h"

namespace molv::contracts {

ProvisioningMediaLayout ProvisioningMedia() {
  return decodeEmbedded<ProvisioningMediaLayout>(kProvisioningMediaText);
}

}  // namespace molv::contracts
