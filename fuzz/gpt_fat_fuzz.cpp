// The base-image checks on damaged tables and volumes. A first byte below 128 makes the rest the
// first 17,408 bytes (MBR, primary header, entries) and then the last 16,896 bytes (entries, backup
// header) of an 18 MiB disk of zeros, for CheckGPT; otherwise the rest is laid over a personalised
// volume from its first byte, for ReadConfigFAT, which must then give a document that rebuilds that
// very volume.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/gpt.h"

namespace {

using namespace molv::provisionmedia;

constexpr std::uint64_t kDiskBytes = 18 << 20;

// A disk of zeros except for a window at its start and one at its end.
class windowedDisk final : public ReaderAt {
 public:
  windowedDisk(const std::uint8_t* data, std::size_t n) {
    const std::size_t head = std::min<std::size_t>(n, kPrimaryAreaBytes);
    head_.assign(data, data + head);
    tail_.assign(data + head, data + std::min<std::size_t>(n, head + kBackupAreaBytes));
  }
  std::size_t ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    if (offset >= kDiskBytes) return 0;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kDiskBytes - offset));
    std::memset(buffer.data(), 0, n);
    overlay(buffer.data(), offset, n, head_, 0);
    overlay(buffer.data(), offset, n, tail_, kDiskBytes - kBackupAreaBytes);
    return n;
  }

 private:
  static void overlay(std::uint8_t* out, std::uint64_t offset, std::size_t n,
                      const std::vector<std::uint8_t>& window, std::uint64_t at) {
    const std::uint64_t from = std::max(offset, at);
    const std::uint64_t to = std::min<std::uint64_t>(offset + n, at + window.size());
    if (from < to) std::memcpy(out + (from - offset), window.data() + (from - at), to - from);
  }
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> tail_;
};

const std::vector<std::uint8_t>& personalVolume() {
  static const std::vector<std::uint8_t> v = [] {
    const std::uint8_t doc[] = R"({"schemaVersion":1})";
    return PersonalizeFAT(CanonicalEmptyFAT(2048), {doc, sizeof doc - 1});
  }();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] < 128) {
    windowedDisk disk(data + 1, size - 1);
    Descriptor d{.SchemaVersion = 1,
                 .Format = "fat16-v1",
                 .ImageBytes = static_cast<std::int64_t>(kDiskBytes),
                 .ImageSHA256 = std::string(64, '0'),
                 .OffsetBytes = 1 << 20,
                 .Bytes = 16 << 20,
                 .PartitionUUID = "e4b62554-1b32-4d2f-a657-75ca30050011",
                 .FactoryReleaseId = std::string(64, '0')};
    try {
      CheckGPT(disk, d);
    } catch (const molv::Error&) {
    }
    return 0;
  }
  std::vector<std::uint8_t> volume = personalVolume();
  std::memcpy(volume.data(), data + 1, std::min(size - 1, volume.size()));
  try {
    const std::vector<std::uint8_t> doc = ReadConfigFAT(volume);
    if (PersonalizeFAT(CanonicalEmptyFAT(volume[28] | volume[29] << 8 | volume[30] << 16 |
                                         static_cast<std::uint32_t>(volume[31]) << 24),
                       doc) != volume) {
      std::abort();
    }
  } catch (const molv::Error&) {
  }
  return 0;
}
