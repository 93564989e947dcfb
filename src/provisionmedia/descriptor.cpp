/*
 * Checks a signed configuration-partition descriptor: first its fixed layout fields, then its two
 * identity hashes, then its partition UUID. A bad layout and missing hashes throw different
 * messages.
 */
#include "provisionmedia/descriptor.h"

#include "core/encoding.h"
#include "core/error.h"
#include "provisionmedia/gpt.h"

namespace molv::provisionmedia {

void Descriptor::Validate() const {
  constexpr std::int64_t kMinOffset = 1048576;
  if (SchemaVersion != 1 || Format != "fat16-v1" || Bytes != kVolumeBytes ||
      ImageBytes < kMinImageBytes || ImageBytes > kMaxImageBytes || ImageBytes % 512 != 0 ||
      OffsetBytes < kMinOffset || OffsetBytes % 512 != 0 ||
      OffsetBytes > ImageBytes - kVolumeBytes - kBackupAreaBytes) {
    throw Error("unsupported signed configuration-partition layout");
  }
  if (!encoding::IsLowerHex(ImageSHA256, 64) || !encoding::IsLowerHex(FactoryReleaseId, 64)) {
    throw Error("signed configuration-partition identity required");
  }
  guid(PartitionUUID);
}

}  // namespace molv::provisionmedia
