/*
 * Reads the private files that describe a device target or a developer key, builds the JSON line
 * of a device request, and makes new developer keys. ReadPrivate runs readPrivateText's checks
 * (absolute path, lstat, privatefile checks, size), reads the file bounded, then hands the text to
 * decodePrivate, which turns any decoding Error into one message.
 */
#include "localdev/target.h"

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
  if (!platform::IsAbsolute(path)) {
    throw Error("private configuration requires absolute path");
  }
  // Lstat runs first, so a missing file fails with its own lstat error rather than the generic
  // refusal.
  const platform::FileStatus status = platform::Lstat(path);
  try {
    privatefile::CheckFile(path);
  } catch (const Error&) {
    throw Error("private regular configuration file required");
  }
  // The size lstat saw rejects an oversized file before it is ever opened.
  if (status.Size > kMaxPrivateConfigBytes) {
    throw Error("private regular configuration file required");
  }
  platform::File file = platform::OpenRegular(path, platform::Links::Refuse);
  platform::BoundedRead read = platform::ReadBounded(file, kMaxPrivateConfigBytes);
  // Grown since it was checked.
  if (read.OverLimit) throw Error("private regular configuration file required");
  return std::move(read.Data);
}

template <typename T>
void decodeStrictly(std::string_view text, T& record) {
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

void decodePrivate(std::string_view text, Target& target) { decodeStrictly(text, target); }
void decodePrivate(std::string_view text, Key& key) { decodeStrictly(text, key); }

std::string requestLine(const devwire::Request& request, std::string_view tooLarge) {
  std::string line;
  try {
    line = json::Encode(request);
  } catch (const Error&) {
    throw Error(std::string(tooLarge));
  }
  // The limit counts the JSON alone; the line feed appended below is not included.
  if (line.size() > devwire::kMaxRequestBytes) throw Error(std::string(tooLarge));
  return line + "\n";
}

void ReadPrivate(const std::string& path, Target& target) {
  decodePrivate(readPrivateText(path), target);
}
void ReadPrivate(const std::string& path, Key& key) { decodePrivate(readPrivateText(path), key); }

Key Keygen(const std::string& path) {
  const std::vector<std::uint8_t> random = crypto::RandomBytes(kSeedBytes);
  const std::string seed(random.begin(), random.end());
  const std::string publicKey = crypto::Ed25519PublicKey(seed);
  // Private is the 32-byte seed followed by the 32-byte public key, 64 bytes before base64.
  Key key{encoding::Base64Encode(seed + publicKey), encoding::Base64Encode(publicKey)};
  const std::string text = json::Encode(key, json::Layout::Indented) + "\n";
  platform::File file = privatefile::Create(path);
  file.Write(text);
  // Synced before returning, so the key is on storage by the time the caller holds it.
  file.Sync();
  return key;
}

}  // namespace molv::localdev
