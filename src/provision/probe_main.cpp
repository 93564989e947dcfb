// A test-only driver of the provisioning steps that exist so far, for the black-box tests: reads a
// private provisioning profile, checks it against the management origin, team and token of the
// environment (MOLVEX_URL, MOLVEX_TEAM, MOLVEX_TOKEN), proves its platform release and caches
// every signed file of it, printing each cache entry's path.
//
//   provision-probe PROFILE CACHE-DIR
//
// It also runs one preparation, with its progress on standard error:
//
//   provision-probe prepare installer PROFILE OUTPUT CACHE-DIR [INSTALL-TARGET]
//   provision-probe prepare direct|sd PROFILE OUTPUT CACHE-DIR DISK-BYTES
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/context.h"
#include "platform/signals.h"
#include "provision/cache.h"
#include "provision/prepare.h"
#include "provision/profile.h"
#include "provision/release.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int prepare(int argc, char** argv) {
  using namespace molv;
  const std::string kind = argc > 2 ? argv[2] : "";
  const bool installer = kind == "installer";
  if (!(installer && (argc == 6 || argc == 7)) &&
      !((kind == "direct" || kind == "sd") && argc == 7)) {
    std::cerr << "usage: provision-probe prepare installer|direct|sd PROFILE OUTPUT CACHE-DIR "
                 "[INSTALL-TARGET|DISK-BYTES]\n";
    return 2;
  }
  try {
    Context ctx = Context::WithCancel(Context::Background());
    platform::InterruptScope interrupt(ctx,
                                       platform::InterruptScope::Signals::InterruptOrTerminate);
    const op::Client client{
        op::Profile{env("MOLVEX_URL"), env("MOLVEX_TEAM"), "", env("MOLVEX_TOKEN")}};
    if (installer) {
      provision::prepareProvisioning(
          ctx, argv[3], argc == 7 ? argv[6] : "", argv[4], client, argv[5], std::cerr);
    } else {
      const std::int64_t disk = std::stoll(argv[6]);
      (kind == "direct" ? provision::prepareDirectProvisioning : provision::prepareSDProvisioning)(
          ctx, argv[3], argv[4], argv[5], disk, client, std::cerr);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

int main(int argc, char** argv) {
  using namespace molv;
  if (argc > 1 && std::string(argv[1]) == "prepare") return prepare(argc, argv);
  if (argc != 3) {
    std::cerr << "usage: provision-probe PROFILE CACHE-DIR\n";
    return 2;
  }
  try {
    Context ctx = Context::WithCancel(Context::Background());
    platform::InterruptScope interrupt(ctx,
                                       platform::InterruptScope::Signals::InterruptOrTerminate);
    const op::Client client{
        op::Profile{env("MOLVEX_URL"), env("MOLVEX_TEAM"), "", env("MOLVEX_TOKEN")}};
    provision::ProvisioningProfile profile;
    provision::privateJSON(argv[1], profile);
    profile.validate(client);
    const auto checked = provision::checkedProvisionRelease(ctx, client, profile);
    for (const auto& file : checked.Release.Files) {
      std::cout << provision::cacheProvisionFileProgress(
                       ctx, argv[2], std::cerr, checked.Grant, file)
                << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
