#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace molv::crypto {

struct FileHashResult {
  std::string Hex;           // lower-case hexadecimal SHA-256 of the bytes read
  std::uint64_t Bytes = 0;   // how many were read
  std::exception_ptr Error;  // the read failure that ended it early, if any
};

// Streams the whole regular file at path through SHA-256. A path that cannot be opened gives the
// system's error; one whose status cannot be read or that is not a regular file gives "regular
// image file required"; a failure while reading is handed back in Error.
FileHashResult fileHash(const std::string& path);

}  // namespace molv::crypto
