#include "localdev/target.h"

#include <filesystem>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/random.h"
#include "crypto/x509.h"
#include "localdev/lan.h"
#include "platform/file.h"
#include "privatefile/file.h"

namespace molv::localdev {

namespace {

constexpr std::size_t kSeedBytes = 32;

// The checked text of a private configuration file.
std::string readPrivateText(const std::string& path) {
  if (!std::filesystem::path(path).is_absolute()) {
    throw Error("private configuration requires absolute path");
  }
  const platform::FileStatus status = platform::Lstat(path);
  try {
    privatefile::CheckFile(path);
  } catch (const Error&) {
    throw Error("private regular configuration file required");
  }
  if (status.Size > kMaxPrivateConfigBytes) {
    throw Error("private regular configuration file required");
  }
  platform::BoundedRead read = platform::ReadBounded(path, kMaxPrivateConfigBytes);
  // Grown since it was checked.
  if (read.OverLimit) throw Error("private regular configuration file required");
  return std::move(read.Data);
}

template <typename T>
void readPrivate(const std::string& path, T& record) {
  const std::string text = readPrivateText(path);
  try {
    json::DecodeStrict(text, record);
  } catch (const Error&) {
    throw Error("invalid private configuration");
  }
}

}  // namespace

Target::Target() = default;
Target::Target(Target&&) noexcept = default;
Target& Target::operator=(Target&&) noexcept = default;
Target::~Target() = default;

void ReadPrivate(const std::string& path, Target& target) { readPrivate(path, target); }
void ReadPrivate(const std::string& path, Key& key) { readPrivate(path, key); }

Key Keygen(const std::string& path) {
  const std::vector<std::uint8_t> random = crypto::RandomBytes(kSeedBytes);
  const std::string seed(random.begin(), random.end());
  const std::string publicKey = crypto::Ed25519PublicKey(seed);
  Key key{encoding::Base64Encode(seed + publicKey), encoding::Base64Encode(publicKey)};
  const std::string text = json::Encode(key, json::Layout::Indented) + "\n";
  platform::File file = privatefile::Create(path);
  file.Write(text);
  file.Sync();
  return key;
}

}  // namespace molv::localdev
