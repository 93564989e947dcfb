#pragma once

#include <ostream>
#include <string>

#include "core/context.h"
#include "provision/release.h"

namespace molv::provision {

// The verified local copy of one signed file of a platform release, in the private cache folder
// dir: a cached entry is used only after hashing it whole; otherwise the parts are downloaded in
// order into a private temporary file, each part and the whole verified, and the result published
// under its final name ("<sha256>.img.xz") by a hard link that never replaces. progress gets one
// line per downloaded part. Every failure leaves the folder as it was. Returns the entry's path.
std::string cacheProvisionFileProgress(const Context& ctx, const std::string& dir,
                                       std::ostream& progress, const provisionGrant& grant,
                                       const provisionFile& file);

}  // namespace molv::provision
