#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "crypto/sha256.h"
#include "platform/file.h"

namespace molv {
class Context;
}  // namespace molv

namespace molv::crypto {

// Feeds the bytes of file from offset 0 to the length it has on entry into sha, in 256 KiB chunks
// hashed on the calling thread while a second thread reads up to sixteen chunks ahead (a file of
// one chunk is read on the calling thread). beforeChunk, when set, runs on the calling thread ahead
// of every chunk's hash; what it throws (a cancelled context) stops the hash and the reads and is
// thrown from here. Ranges the file system reports as holes are hashed as zeros without being
// read. A file that ends before that length gives "read <name>: unexpected end of file". Returns
// the length.
std::uint64_t HashFile(platform::File& file, Sha256& sha, const std::function<void()>& beforeChunk);

struct FileHashResult {
  std::string Hex;           // lower-case hexadecimal SHA-256 of the bytes read (empty on Error)
  std::uint64_t Bytes = 0;   // how many were read (0 on Error)
  std::exception_ptr Error;  // the read failure that ended it early, if any
};

// Streams the whole regular file at path through SHA-256, up to its end when the hash ends: bytes
// added while it runs count, a file cut short while it runs is a read failure. A path that cannot
// be opened gives the system's error; one whose status cannot be read or that is not a regular file
// gives "regular image file required" (a FIFO or device is opened without waiting for it); a
// failure while reading is handed back in Error. A ctx that ends stops the hash at its next chunk
// and its error is thrown.
FileHashResult fileHash(const Context& ctx, const std::string& path);

}  // namespace molv::crypto
