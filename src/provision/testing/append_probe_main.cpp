// A test-only driver of the application preload behind an installer image, for the black-box
// tests that look at the bundle and the image before the configuration is written. With a profile
// it runs those steps of the installer preparation: checks the profile against the management
// origin, team and token of the environment (MOLVEX_URL, MOLVEX_TEAM, MOLVEX_TOKEN), proves its
// platform release, caches the signed installer base, prepares the application bundle, builds
// "installer.img" in WORK-DIR and appends the bundle behind it, printing one JSON object: the
// image's path, the SHA-256 that appendApplication returned, the bundle's path and the preload
// descriptor. "base" writes a small signed-layout installer base (xz) for a test to publish and
// prints its configuration descriptor.
//
//   preload-append-probe PROFILE CACHE-DIR WORK-DIR
//   preload-append-probe base OUTPUT
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/file.h"
#include "platform/signals.h"
#include "provision/application.h"
#include "provision/cache.h"
#include "provision/profile.h"
#include "provision/release.h"
#include "provisionapp/bundle.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/image.h"
#include "provisionmedia/testing/base.h"
#include "provisionmedia/testing/runtime.h"

namespace {

using namespace molv;

// Stands in for the device configuration document until the installer preparation builds it.
constexpr std::string_view kConfigDocument = R"({"schemaVersion":1,"probe":"preload"})";

struct probeResult {
  std::string Image;
  std::string ImageSHA256;
  std::string Bundle;
  provisionapp::Descriptor Application;
};
inline constexpr auto JsonFields(const probeResult*) {
  return json::Fields(json::Member("image", &probeResult::Image),
                      json::Member("imageSHA256", &probeResult::ImageSHA256),
                      json::Member("bundle", &probeResult::Bundle),
                      json::Member("application", &probeResult::Application));
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void writeBase(const std::string& output) {
  const provisionmedia::internal::TestBase shape;
  const auto image = provisionmedia::internal::BuildTestBase(shape);
  provisionmedia::internal::WriteXZImage(output, image.size(), {{0, image}});
  std::cout << json::Encode(provisionmedia::internal::TestDescriptor(image, shape)) << "\n";
}

probeResult preload(const Context& ctx, const std::string& profilePath, const std::string& cacheDir,
                    const std::string& workDir) {
  const op::Client client{
      op::Profile{env("MOLVEX_URL"), env("MOLVEX_TEAM"), "", env("MOLVEX_TOKEN")}};
  provision::ProvisioningProfile profile;
  provision::privateJSON(profilePath, profile);
  profile.validate(client);
  const auto checked = provision::checkedProvisionRelease(ctx, client, profile);
  if (!checked.Release.Provisioning || checked.Release.Provisioning->Configuration.Empty()) {
    throw Error("the release has no configuration descriptor");
  }
  provisionmedia::Descriptor configuration;
  json::Decode(checked.Release.Provisioning->Configuration.Text(), configuration);
  configuration.Validate();
  const provision::provisionFile* base = nullptr;
  for (const auto& file : checked.Release.Files) {
    if (file.Name == "installer-sd.img.xz") base = &file;
  }
  if (base == nullptr) throw Error("the release has no installer base");
  const std::string cached =
      provision::cacheProvisionFileProgress(ctx, cacheDir, std::cerr, checked.Grant, *base);

  const auto prepared = provision::prepareApplication(
      ctx, workDir, cacheDir, std::cerr, client, profile, checked.Release);
  if (!prepared.Descriptor) throw Error("the profile preloads no application");
  const std::string image = platform::Join(workDir, "installer.img");
  const auto* doc = reinterpret_cast<const std::uint8_t*>(kConfigDocument.data());
  provisionmedia::Prepare(ctx, cached, image, {doc, kConfigDocument.size()}, configuration);
  return probeResult{.Image = image,
                     .ImageSHA256 = provision::appendApplication(
                         ctx, image, prepared.BundlePath, *prepared.Descriptor),
                     .Bundle = prepared.BundlePath,
                     .Application = *prepared.Descriptor};
}

}  // namespace

int main(int argc, char** argv) {
  const bool base = argc == 3 && std::string_view(argv[1]) == "base";
  if (!base && argc != 4) {
    std::cerr << "usage: preload-append-probe PROFILE CACHE-DIR WORK-DIR | preload-append-probe "
                 "base OUTPUT\n";
    return 2;
  }
  try {
    if (base) {
      writeBase(argv[2]);
      return 0;
    }
    Context ctx = Context::WithCancel(Context::Background());
    platform::InterruptScope interrupt(ctx,
                                       platform::InterruptScope::Signals::InterruptOrTerminate);
    std::cout << json::Encode(preload(ctx, argv[1], argv[2], argv[3])) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
