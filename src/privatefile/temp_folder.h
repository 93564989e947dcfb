#pragma once

#include <string>
#include <string_view>

// A private folder that lives exactly as long as its owner.
namespace molv::privatefile {

// Creates the private folder name in dir (the caller makes the name unique, with random digits)
// and removes it with all it holds when the owner goes, on every way out.
class TempFolder {
 public:
  TempFolder(const std::string& dir, std::string_view name);
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// Removes what path names, a folder with everything below it; links are removed, not followed.
// Failures are ignored: the caller's own result is the one to report.
void RemoveTree(const std::string& path) noexcept;

}  // namespace molv::privatefile
