#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The tar writer of overlay layers. Its bytes feed signed digests, so they are fixed here rather
// than left to a library: POSIX (PAX) entries with owner and group 0 and empty names, time 0, and
// an extended header only for a name that a plain header cannot hold.
namespace molv::localdev {

class tarWriter {
 public:
  // Address space for an archive of up to bytes, touched only as it is written, so that growing
  // never copies what is there.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }
  // A directory entry: size 0.
  void Directory(std::string_view name, std::uint32_t mode);
  // A regular file's header; exactly size bytes of content follow through Append, then Pad.
  void FileHeader(std::string_view name, std::uint32_t mode, std::uint64_t size);
  // Room for n content bytes at the end of the archive, to be filled in place.
  char* Extend(std::size_t n);
  // Rounds the last file's content up to a whole block.
  void Pad();
  // The two zero blocks that end an archive; returns the archive.
  std::string Close();

  std::size_t Size() const { return out_.size(); }
  // Shrinks the archive back to size (a file whose content fell short).
  void Cut(std::size_t size) { out_.resize(size); }

 private:
  void header(std::string_view name, std::uint32_t mode, std::uint64_t size, char type);

  std::string out_;
};

}  // namespace molv::localdev
