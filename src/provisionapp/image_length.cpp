/*
 * Decides whether an installer image's byte length fits the provisioning layout, either alone or
 * followed by the preload that an optional descriptor places after it.
 */
#include "provisionapp/image_length.h"

#include "contracts/provisioning_media.h"
#include "core/error.h"

namespace molv::provisionapp {

bool validProvisionImageLength(std::int64_t imageBytes,
                               const std::optional<Descriptor>& application) {
  const contracts::ProvisioningMediaLayout l = contracts::ProvisioningMedia();
  const std::int64_t layout = l.RootOffsetBytes + l.RootBytes + l.ConfigBytes + l.TailBytes;
  if (!application) return imageBytes == layout || imageBytes == kEarlierInstallerBytes;
  try {
    application->Validate();
  } catch (const Error&) {
    return false;
  }
  // The preload must start exactly where the layout ends and must fill the rest of the image.
  return application->OffsetBytes == layout && imageBytes == layout + application->Bytes;
}

}  // namespace molv::provisionapp
