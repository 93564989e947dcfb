#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/context.h"
#include "platform/file.h"
#include "provisionmedia/descriptor.h"

namespace molv::provisionmedia {

// Turns the signed, xz-compressed base image at source into a checked, personalised device image
// at output (a new private file; an existing one is an error and left alone) holding config in its
// configuration volume. Returns the lower-case hexadecimal SHA-256 of the finished image. On any
// failure after the output was created it is closed and deleted.
std::string Prepare(const Context& ctx, const std::string& source, const std::string& output,
                    std::span<const std::uint8_t> config, const Descriptor& descriptor);

// The lower-case hexadecimal SHA-256 of the whole file, read from offset 0 in 4 MiB chunks while
// the previous chunk is hashed; ctx is checked before every chunk, so a cancelled context stops
// it. Ranges the file system knows as holes are hashed as zeros without being read.
std::string HashImage(const Context& ctx, platform::File& file);

}  // namespace molv::provisionmedia
