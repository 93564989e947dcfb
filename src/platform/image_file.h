#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace molv::platform {

// Services for files that hold disk images: mostly zero, tens of gigabytes long, written once and
// then rewritten in place.

// Asks the file system to keep unwritten ranges as holes. POSIX file systems do so by themselves;
// Windows needs the file marked sparse, or every skipped range is filled with zeros on disk.
void MarkSparse(File& file);

// Opens an existing file for reading and writing in place, shared with nobody for writing.
File OpenReadWrite(const std::string& path);

// The first offset at or after offset that may hold data, or the file's length when only a hole
// follows. Where the system cannot tell, it returns offset itself: reading is then always right,
// just not faster.
std::uint64_t NextData(File& file, std::uint64_t offset);

// The first offset at or after offset where a hole starts (the file's length when none follows).
std::uint64_t NextHole(File& file, std::uint64_t offset);

}  // namespace molv::platform
