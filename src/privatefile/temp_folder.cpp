/*
 * Makes a private folder, checks it with CheckDir before the object is usable, and has the
 * destructor delete it depth-first through RemoveTree, which removes each entry before the folder
 * that holds it and swallows every std::exception along the way.
 */
#include "privatefile/temp_folder.h"

#include <exception>

#include "platform/file.h"
#include "privatefile/file.h"
#include "privatefile/system.h"

namespace molv::privatefile {

void RemoveTree(const std::string& path) noexcept {
  try {
    // Only a real directory, as Lstat reports it, is descended into.
    if (platform::Lstat(path).Type == platform::FileType::Directory) {
      for (const std::string& name : platform::ListDir(path)) {
        RemoveTree(platform::Join(path, name));
      }
    }
    platform::Remove(path);
  } catch (const std::exception&) {
  }
}

TempFolder::TempFolder(const std::string& dir, std::string_view name) {
  const std::string path = platform::Join(dir, name);
  makePrivateDir(path);
  path_ = path;
  try {
    // The name is random, but what was created must be ours alone before anything goes in.
    CheckDir(path_);
  } catch (...) {
    path_.clear();
    throw;
  }
}

TempFolder::~TempFolder() {
  if (!path_.empty()) RemoveTree(path_);
}

std::string TempFolder::File(std::string_view name) const { return platform::Join(path_, name); }

}  // namespace molv::privatefile
