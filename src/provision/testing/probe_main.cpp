// A test-only driver of the release chain and the base cache, for the black-box tests that look
// at what the command does not show: reads a private provisioning profile, checks it against the
// management origin, team and token of the environment (MOLVEX_URL, MOLVEX_TEAM, MOLVEX_TOKEN),
// proves its platform release and caches every signed file of it, printing each cache entry's
// path.
//
//   provision-probe PROFILE CACHE-DIR
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/context.h"
#include "platform/signals.h"
#include "provision/cache.h"
#include "provision/profile.h"
#include "provision/release.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace molv;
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
