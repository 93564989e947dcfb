// The driver of bench/overlay.py: builds one overlay layer per subfolder of DIR on top of a
// one-layer base image, each on the image the one before made, as dev sync does, saving the
// objects in OUT. Prints the seconds it took and the last manifest's digest.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "localdev/objects.h"
#include "localdev/overlay.h"
#include "platform/file.h"

namespace {

std::string readAll(const std::string& path) {
  return molv::platform::ReadBounded(path, 16 << 20).Data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR OUT\n", argv[0]);
    return 2;
  }
  using namespace molv;
  try {
    const std::string base = "base layer";
    const std::string digest = localdev::identity(base).Digest;
    std::string config = R"({"architecture":"arm64","os":"linux","rootfs":{"type":"layers",)"
                         R"("diff_ids":[")" +
                         digest + R"("]}})";
    localdev::imageManifest m;
    m.SchemaVersion = 2;
    m.MediaType = "application/vnd.oci.image.manifest.v1+json";
    const devwire::Object c = localdev::identity(config);
    m.Config = {"application/vnd.oci.image.config.v1+json", c.Digest, c.Size};
    m.Layers = {
        {"application/vnd.oci.image.layer.v1.tar", digest, static_cast<std::int64_t>(base.size())}};
    std::string manifest = json::Encode(m);
    std::string last;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& name : platform::ListDir(argv[1])) {
      const localdev::overlayResult r =
          localdev::Overlay(Context::Background(),
                            argv[2],
                            {{platform::Join(argv[1], name), "/data/" + name, {}}},
                            manifest,
                            config);
      config = readAll(r.Objects[2].File);
      manifest = readAll(r.Objects[3].File);
      last = r.Digest;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %s\n", took.count(), last.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
