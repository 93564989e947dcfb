#pragma once

// Test support shared by every package's unit tests: error texts, environment variables and
// temporary folders.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace molv::testing {

inline constexpr std::int64_t kMiB = std::int64_t{1} << 20;
inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// What a call threw, for comparing texts; "(no error)" when it returned.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The whole content of the file at path; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable for the life of the object and puts
// back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A new, uniquely named folder in the system's temporary folder, removed with everything in it
// when the object ends.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "molv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of a name inside the folder, as a string.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace molv::testing
