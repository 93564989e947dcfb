#pragma once

#include <ostream>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "media/nvme_media.h"

// External NVMe drives in a USB or Thunderbolt enclosure, written straight as a board's boot disk.
// This build has no host side for them: the records are checked, the source image is checked in
// full, and then the write is refused.
namespace molv::media {

// Every check of the source image against the identity, then the refusal of this build.
json::Object flashDirectNVMeMedia(const Context& ctx, const std::string& image,
                                  const std::string& mediaFile, std::ostream& progress);

}  // namespace molv::media
