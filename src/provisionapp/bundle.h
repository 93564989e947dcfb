#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "protocol/manifest.h"
#include "protocol/release.h"

// The application preload bundle: one file holding every OCI object that a signed application
// release needs offline, placed behind the base image of a prepared medium. Also the exact-length
// copy and hash that the fetcher and the image builders share.
namespace molv::provisionapp {

inline constexpr std::int64_t kMaxObjectBytes = std::int64_t{4} << 30;
inline constexpr std::int64_t kMaxBundleBytes = std::int64_t{16} << 30;
inline constexpr std::size_t kMinObjects = 3;
inline constexpr std::size_t kMaxObjects = 4096;
inline constexpr std::size_t kMaxIndexBytes = std::size_t{1} << 20;
inline constexpr std::string_view kBundleMagic = "MOLVAPP1";
inline constexpr std::string_view kPreloadFormat = "sd-application-tail-v1";

// "sha256:" and 64 lower-case hexadecimal digits, nothing else.
bool ValidDigest(std::string_view text);

// One content-addressed object of an OCI image: a manifest, a configuration or a layer blob.
struct Object {
  std::string Digest;
  std::int64_t Size = 0;
};

// The bundle's table of contents, written at its head.
struct Index {
  std::string Board;
  std::int64_t SchemaVersion = 0;
  protocol::Release Release;
  std::vector<Object> Objects;

  // The release's manifest as Board runs it, once the release verifies with the key and the
  // objects keep the bundle's bounds and order.
  protocol::Manifest Validate(std::string_view releasePublicKey) const;
};

// Where a bundle lies in a prepared image, and what it hashes to.
struct Descriptor {
  std::int64_t SchemaVersion = 0;
  std::string Format;
  std::int64_t OffsetBytes = 0;
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::string ReleaseID;

  void Validate() const;
};

// A source of bytes. Read fills up to buffer.size() bytes and returns how many; 0 is the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::size_t Read(std::span<std::byte> buffer) = 0;
};

// A sink of bytes that takes all of data or throws.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::span<const std::byte> data) = 0;
};

// Reads a file from its current position, or from offset onwards when one is given.
class FileReader final : public Reader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  FileReader(platform::File& file, std::uint64_t offset) : file_(file), offset_(offset) {}
  std::size_t Read(std::span<std::byte> buffer) override;

 private:
  platform::File& file_;
  std::optional<std::uint64_t> offset_;
};

// Writes a file at its current position, or from offset onwards when one is given.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(platform::File& file) : file_(file) {}
  FileWriter(platform::File& file, std::uint64_t offset) : file_(file), offset_(offset) {}
  void Write(std::span<const std::byte> data) override;

 private:
  platform::File& file_;
  std::optional<std::uint64_t> offset_;
};

// Feeds what it is given to a SHA-256.
class HashWriter final : public Writer {
 public:
  explicit HashWriter(crypto::Sha256& hash) : hash_(hash) {}
  void Write(std::span<const std::byte> data) override;

 private:
  crypto::Sha256& hash_;
};

// Copies exactly n bytes in chunks of 1 MiB, looking at the context before each chunk. A source
// that ends early fails with "unexpected EOF" ("EOF" when it gave nothing of the chunk).
void Copy(const Context& ctx, Writer& writer, Reader& reader, std::uint64_t n);

// The lower-case hexadecimal SHA-256 of exactly the next n bytes of reader; Copy's errors.
std::string Hash(const Context& ctx, Reader& reader, std::uint64_t n);

// From digest text to the path of the verified cache file holding that object.
using ObjectFiles = std::map<std::string, std::string, std::less<>>;

// Writes the bundle of index as a new private file at path, each object streamed from its file
// and checked on the way. Returns its descriptor with a placeholder offset of 1 MiB. On any
// failure no file is left at path (an existing one is refused and left alone).
Descriptor Write(const Context& ctx, const std::string& path, const ObjectFiles& files,
                 std::string_view releasePublicKey, Index index);

// clang-format off
inline constexpr auto JsonFields(const Object*) {
  return json::Fields(json::Member("digest", &Object::Digest),
                      json::Member("size", &Object::Size));
}
inline constexpr auto JsonFields(const Index*) {
  return json::Fields(json::Member("board", &Index::Board, json::kOmitEmpty),
                      json::Member("schemaVersion", &Index::SchemaVersion),
                      json::Member("release", &Index::Release),
                      json::Member("objects", &Index::Objects));
}
inline constexpr auto JsonFields(const Descriptor*) {
  return json::Fields(json::Member("schemaVersion", &Descriptor::SchemaVersion),
                      json::Member("format", &Descriptor::Format),
                      json::Member("offsetBytes", &Descriptor::OffsetBytes),
                      json::Member("bytes", &Descriptor::Bytes),
                      json::Member("sha256", &Descriptor::SHA256),
                      json::Member("releaseId", &Descriptor::ReleaseID));
}
// clang-format on

}  // namespace molv::provisionapp
