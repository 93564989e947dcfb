#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/context.h"
#include "operator/client.h"
#include "provision/profile.h"

namespace molv::provision {

// What a preparation is asked to make. Callers name each field (designated initializers), so two
// paths cannot trade places unnoticed; a preparation reads only the fields it needs. Every field
// has an initializer, so a caller names only those it gives.
struct PrepareRequest {
  // The private provisioning profile to read and check, unless Profile is given.
  std::string ProfilePath = {};
  // A profile already read and checked, which takes the place of ProfilePath; it must outlive the
  // call.
  const ProvisioningProfile* Profile = nullptr;
  std::string Output = {};
  // Where the verified bases are kept; empty for the user's cache folder.
  std::string CacheDir = {};
  // The capacity of the card or drive a write plan is made for.
  std::int64_t DiskBytes = 0;
  // The recorded drive an exact-target installer may erase; empty for a reusable installer.
  std::string InstallTarget = {};
};

// The preparations: each turns a provisioning profile into a verified artifact with its receipt
// at Output (Output + ".json"), downloading into CacheDir and writing progress lines to progress.
// None opens physical media.

// The "nvme-provisioner" installer image.
void prepareProvisioning(const Context& ctx, const PrepareRequest& request,
                         const op::Client& client, std::ostream& progress);

// The direct NVMe write plan for a drive of DiskBytes; a Raspberry Pi profile goes to the Pi
// preparation.
void prepareDirectProvisioning(const Context& ctx, const PrepareRequest& request,
                               const op::Client& client, std::ostream& progress);

// The standalone SD runtime write plan for a card of DiskBytes; a Raspberry Pi profile goes to
// the Pi preparation.
void prepareSDProvisioning(const Context& ctx, const PrepareRequest& request,
                           const op::Client& client, std::ostream& progress);

// The Raspberry Pi runtime write plan.
void preparePiProvisioning(const Context& ctx, const PrepareRequest& request,
                           const op::Client& client, std::ostream& progress);

}  // namespace molv::provision
