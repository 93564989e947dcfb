#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/context.h"
#include "operator/client.h"
#include "provision/profile.h"

namespace molv::provision {

// The preparations: each turns a private provisioning profile into a verified artifact with its
// receipt at output (output + ".json"), downloading into cacheDir and writing progress lines to
// progress. None opens physical media.

// The "nvme-provisioner" installer image; targetPath may be empty (a reusable installer).
void prepareProvisioning(const Context& ctx, const std::string& profilePath,
                         const std::string& targetPath, const std::string& output,
                         const op::Client& client, const std::string& cacheDir,
                         std::ostream& progress);

// The direct NVMe write plan for a drive of diskBytes; a Raspberry Pi profile goes to the Pi
// preparation.
void prepareDirectProvisioning(const Context& ctx, const std::string& profilePath,
                               const std::string& output, const std::string& cacheDir,
                               std::int64_t diskBytes, const op::Client& client,
                               std::ostream& progress);

// The standalone SD runtime write plan for a card of diskBytes; a Raspberry Pi profile goes to
// the Pi preparation.
void prepareSDProvisioning(const Context& ctx, const std::string& profilePath,
                           const std::string& output, const std::string& cacheDir,
                           std::int64_t diskBytes, const op::Client& client,
                           std::ostream& progress);

// The Raspberry Pi runtime write plan from an already validated profile.
void preparePiProvisioning(const Context& ctx, const std::string& output,
                           const std::string& cacheDir, std::int64_t diskBytes,
                           std::ostream& progress, const op::Client& client,
                           const ProvisioningProfile& profile);

}  // namespace molv::provision
