// Linux has no physical drives of the Windows kind; this build answers from a simulated table.
#include <algorithm>
#include <charconv>
#include <optional>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/error.h"
#include "media/simulated_drives.h"
#include "platform/file.h"
#include "platform/process_args.h"

namespace molv::media {

namespace {

constexpr std::string_view kTableVariable = "MOLV_SIMULATED_DRIVES";
constexpr std::size_t kMaxTableBytes = 16 << 20;

constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;
constexpr int kInvalidFunction = 1;

// The failure the system would give, with its own English text.
SystemError windowsFailure(std::string_view op, int code) {
  static const std::map<int, std::string_view> kTexts{
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      {19, "The media is write protected."},
      {21, "The device is not ready."},
      {31, "A device attached to the system is not functioning."},
      {122, "The data area passed to a system call is too small."},
  };
  const auto found = kTexts.find(code);
  std::string text =
      found != kTexts.end() ? std::string(found->second) : "winapi error #" + std::to_string(code);
  if (!op.empty()) text = std::string(op) + ": " + text;
  const ErrorKind kind = code == kFileNotFound   ? ErrorKind::NotFound
                         : code == kAccessDenied ? ErrorKind::Permission
                                                 : ErrorKind::Other;
  return {std::move(text), kind, code};
}

std::string hexCode(std::uint32_t code) {
  char buffer[8];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, code, 16).ptr;
  return std::string(buffer, end);
}

class simulatedDevicePort final : public StorageDevice {
 public:
  explicit simulatedDevicePort(const simulatedDevice& d) : device_(d) {}

  std::size_t Control(std::uint32_t code, std::span<const std::uint8_t>,
                      std::span<std::uint8_t> reply) override {
    const std::string key = hexCode(code);
    if (const auto e = device_.errors.find(key); e != device_.errors.end()) {
      throw windowsFailure("", e->second);
    }
    const auto r = device_.replies.find(key);
    if (r == device_.replies.end()) throw windowsFailure("", kInvalidFunction);
    const std::string bytes = encoding::Base64DecodeStrict(r->second);
    // A faulty driver: the whole length is reported even when the buffer holds less.
    std::copy_n(bytes.begin(), std::min(bytes.size(), reply.size()), reply.begin());
    return bytes.size();
  }

 private:
  const simulatedDevice& device_;
};

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

class simulatedHost final : public StorageHost {
 public:
  explicit simulatedHost(std::optional<simulatedDrives> table) : table_(std::move(table)) {}

  std::unique_ptr<StorageDevice> Open(const std::string& path, std::uint32_t, std::uint32_t,
                                      std::uint32_t) override {
    const simulatedDevice* found = nullptr;
    for (const auto& d : table().drives) {
      if (path == R"(\\.\)" + d.name) found = &d;
    }
    for (const auto& v : table().volumes) {
      if (path + "\\" == v.name) found = &v;
    }
    const int code = found == nullptr ? kFileNotFound : found->openError;
    if (code != 0) throw windowsFailure("open " + path, code);
    return std::make_unique<simulatedDevicePort>(*found);
  }

  std::string DosDevices(const std::string& name, std::size_t units) override {
    std::string answer;
    if (name.empty()) {
      for (const auto& n : table().dosNames) answer += n + '\0';
      for (const auto& d : table().drives) answer += d.name + '\0';
    } else {
      const auto& drives = table().drives;
      const auto d = std::find_if(
          drives.begin(), drives.end(), [&](const simulatedDevice& s) { return s.name == name; });
      if (d == drives.end()) throw windowsFailure("", kFileNotFound);
      if (!d->target.empty()) answer = d->target + '\0';
    }
    answer += '\0';
    // The names are ASCII, one UTF-16 unit per byte.
    if (answer.size() > units) throw windowsFailure("", kInsufficientBuffer);
    return answer;
  }

  std::vector<std::uint8_t> BootInformation() override {
    const std::string info = encoding::HexDecode(table().bootInformation);
    return {info.begin(),
            info.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(info.size(), 32))};
  }

  void Volumes(
      const std::function<void(const std::string& name, unsigned driveType)>& each) override {
    for (const auto& v : table().volumes) each(v.name, v.driveType);
  }

  std::string PathVolume(const std::string& path) override {
    const simulatedDevice* found = nullptr;
    std::size_t longest = 0;
    for (const auto& v : table().volumes) {
      for (const auto& m : v.mountPoints) {
        if (m.size() > longest &&
            (startsWithFolded(path, m) || ascii::EqualsIgnoreCase(path + "\\", m))) {
          found = &v;
          longest = m.size();
        }
      }
    }
    if (found == nullptr) throw windowsFailure("GetVolumePathNameW " + path, kFileNotFound);
    return found->name;
  }

  std::string WindowsDirectory() override {
    return named(table().windowsDirectory, "GetWindowsDirectoryW");
  }
  std::string ExecutablePath() override { return named(table().executable, "GetModuleFileNameW"); }

 private:
  static std::string named(const std::string& path, std::string_view op) {
    if (path.empty()) throw windowsFailure(op, kFileNotFound);
    return path;
  }

  // Without the variable there is nothing to answer; the first query says so.
  const simulatedDrives& table() const {
    if (!table_) {
      throw Error("no drives: this build simulates them from the table that " +
                  std::string(kTableVariable) + " names");
    }
    return *table_;
  }

  std::optional<simulatedDrives> table_;
};

std::optional<simulatedDrives> readTable() {
  const std::optional<std::string> path = platform::Getenv(kTableVariable);
  if (!path) return std::nullopt;
  try {
    const platform::BoundedRead read = platform::ReadBounded(*path, kMaxTableBytes);
    if (read.OverLimit) throw Error("file too large");
    simulatedDrives table;
    json::DecodeStrict(read.Data, table);
    return table;
  } catch (const Error&) {
    throw Wrap("read simulated drives " + *path);
  }
}

}  // namespace

std::unique_ptr<StorageHost> SimulatedStorageHost(simulatedDrives table) {
  return std::make_unique<simulatedHost>(std::move(table));
}

std::unique_ptr<StorageHost> SystemStorageHost() {
  return std::make_unique<simulatedHost>(readTable());
}

}  // namespace molv::media
