#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "localdev/stream.h"

// The tar writer of overlay layers. Its bytes feed signed digests, so they are fixed here rather
// than left to a library: POSIX (PAX) entries with owner and group 0 and empty names, time 0, and
// an extended header only for a name that a plain header cannot hold.
namespace molv::localdev {

class tarWriter {
 public:
  // Writes the archive to out, which it ends when the archive is closed.
  explicit tarWriter(sharedBytes& out) : out_(out) {}
  // A directory entry: size 0.
  void Directory(std::string_view name, std::uint32_t mode);
  // A regular file's header; exactly size bytes of content follow through Room and Commit, then
  // Pad.
  void FileHeader(std::string_view name, std::uint32_t mode, std::uint64_t size);
  // Room for content at the end of the archive, to be filled in place, and the n bytes of it
  // filled.
  std::span<char> Room() { return out_.Room(); }
  void Commit(std::size_t n) { out_.Commit(n); }
  // Rounds the last file's content up to a whole block.
  void Pad();
  // The two zero blocks that end an archive.
  void Close();

 private:
  void header(std::string_view name, std::uint32_t mode, std::uint64_t size, char type);
  void zeros(std::size_t n);

  sharedBytes& out_;
};

}  // namespace molv::localdev
