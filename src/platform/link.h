#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace molv::platform {

// Makes newPath a second name of the file at existing. An existing newPath is never replaced: the
// call fails with the system's error (kind Exists). Both names must be on one volume.
void Link(const std::string& existing, const std::string& newPath);

// Which file a name stands for: names with equal identities are links to one file (device and
// inode on POSIX, volume serial number and file index on Windows). A link at path is not followed.
struct FileIdentity {
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const std::string& path);
// The identity of an open file, so that what was looked at by name can be proven to be what was
// opened.
FileIdentity IdentityOf(const File& file);

// Lets a test stand in for a volume that refuses hard links: while a hook is set, Link calls it
// first, and what it throws is Link's failure. Returns the hook it replaces; nullptr clears it.
using LinkHook = void (*)(const std::string& existing, const std::string& newPath);
LinkHook SetLinkHookForTesting(LinkHook hook);

}  // namespace molv::platform
