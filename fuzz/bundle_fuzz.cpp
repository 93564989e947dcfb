// Preload extents come back from receipts and index objects from registry records: decode both,
// check them, and make sure what passes keeps the bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "provisionapp/bundle.h"
#include "provisionapp/internal/strict.h"
#include "provisionapp/testing/release.h"

namespace {

bool accepted(auto&& f) {
  try {
    f();
  } catch (const molv::Error&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace molv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)provisionapp::ValidDigest(text);

  provisionapp::Descriptor d;
  if (accepted([&] { provisionapp::strict(text, d); })) {
    provisionapp::Descriptor again;
    if (!accepted([&] { json::DecodeStrict(text, again); })) __builtin_trap();
    if (accepted([&] { d.Validate(); })) {
      // A valid extent lies inside the image bound and on sectors.
      if (d.OffsetBytes % 512 != 0 || d.Bytes % 512 != 0 ||
          d.OffsetBytes + d.Bytes > (std::int64_t{256} << 30)) {
        __builtin_trap();
      }
    }
  }

  // Only a signed release reaches the object checks: sign one once, and judge the objects.
  static const provisionapp::testing::ReleaseKey key;
  static const protocol::Release release = key.Sign(provisionapp::testing::OneServiceManifest(
      "registry.example/team/app@sha256:" + std::string(64, 'a')));
  provisionapp::Index index;
  if (accepted([&] { json::Decode(text, index); })) {
    index.Release = release;
    if (accepted([&] { (void)index.Validate(key.Public()); })) {
      std::int64_t total = 0;
      const auto& objects = index.Objects;
      if (index.SchemaVersion != 1 || objects.size() < 3 || objects.size() > 4096) {
        __builtin_trap();
      }
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!provisionapp::ValidDigest(objects[i].Digest) || objects[i].Size < 1 ||
            (i > 0 && !(objects[i - 1].Digest < objects[i].Digest))) {
          __builtin_trap();
        }
        total += objects[i].Size;
      }
      if (total > (std::int64_t{16} << 30)) __builtin_trap();
    }
  }
  return 0;
}
