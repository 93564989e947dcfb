// Local OCI image layouts: the index and manifest documents alone, and a whole layout whose
// manifest blob is the input, beside a configuration, a layer and its full object that are
// correct. Every refusal is one of the layout's own texts; a layout that passes lists the
// manifest first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "localdev/layout.h"
#include "localdev/objects.h"

namespace {

namespace fs = std::filesystem;
using molv::localdev::identity;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::set<std::string, std::less<>> kRefusals{
    "bounded OCI index required",
    "single managed OCI image required",
    "unsupported managed OCI manifest",
    "run tools/prepare_binary_delta.py before local sync",
    "managed transport plan required",
    "invalid OCI object",
    "OCI object is missing or unsafe",
    "OCI object digest mismatch",
    "local layout exceeds 32 GiB",
    "invalid full layer transport",
    "full layer transport is not byte-exact",
};

fs::path blob(const fs::path& dir, std::string_view bytes) {
  return dir / "blobs" / "sha256" / identity(bytes).Digest.substr(7);
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The layout folder, with the configuration ("{}"), the layer ("layer") and the layer's full
// object already in place.
const fs::path& layout() {
  static const fs::path dir = [] {
    const fs::path d =
        fs::temp_directory_path() / ("molv-fuzz-layout-" + std::to_string(::getpid()));
    fs::create_directories(d / "blobs" / "sha256");
    for (const std::string& bytes :
         {std::string("{}"),
          std::string("layer"),
          molv::localdev::gzipCopy(molv::Context::Background(), "layer")}) {
      write(blob(d, bytes), bytes);
    }
    return d;
  }();
  return dir;
}

template <typename F>
void refusedOrPasses(F&& f) {
  try {
    f();
  } catch (const molv::Error& e) {
    check(kRefusals.contains(e.Text()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  refusedOrPasses([&] { molv::localdev::decodeLayoutIndex(text); });
  refusedOrPasses([&] { molv::localdev::decodeLayoutManifest(text); });
  if (size > (1 << 20)) return 0;

  const fs::path& dir = layout();
  const fs::path manifest = blob(dir, text);
  write(manifest, text);
  const molv::devwire::Object id = identity(text);
  write(dir / "index.json",
        R"({"schemaVersion":2,"manifests":[{"mediaType":"m","digest":")" + id.Digest +
            R"(","size":)" + std::to_string(id.Size) + "}]}");
  refusedOrPasses([&] {
    const molv::localdev::managedImage image =
        molv::localdev::ManagedLayout(molv::Context::Background(), dir.string());
    check(image.Manifest == text && image.Objects.size() >= 4 &&
          image.Objects[0].Object.Digest == id.Digest);
  });
  // The fixed blobs stay; the input's goes.
  if (blob(dir, "{}") != manifest && blob(dir, "layer") != manifest) fs::remove(manifest);
  return 0;
}
