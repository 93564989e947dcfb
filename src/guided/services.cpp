/*
 * Builds the real services record that the guided provisioning run reaches the outside through.
 * Each field wraps one live operation: management requests, sign-in, the three preparations, card
 * and NVMe listing and inspection, and card or drive writing. The SD and direct preparations share
 * one adapter that packs positional arguments into a PrepareRequest. Card writing goes through a
 * system elevation object, while drive writing calls the NVMe writer directly.
 */
#include "guided/services.h"

#include <memory>

#include "media/card_queries.h"
#include "media/elevation.h"
#include "media/nvme.h"
#include "media/storage_host.h"
#include "operator/command.h"
#include "provision/prepare.h"

namespace molv::guided {
namespace {

using preparation = void (*)(const Context&, const provision::PrepareRequest&, const op::Client&,
                             std::ostream&);

// The SD and direct preparations take the same inputs: a write plan for a medium of diskBytes.
auto runtimePreparation(preparation prepare) {
  // The function pointer is captured by value, so the returned callable stays valid after
  // runtimePreparation returns.
  return [prepare](const Context& ctx,
                   const std::string& profile,
                   const std::string& output,
                   const std::string& cache,
                   std::int64_t diskBytes,
                   const op::Client& client,
                   std::ostream& progress) {
    // Only DiskBytes sizes the medium here; InstallTarget keeps its default.
    prepare(ctx,
            {.ProfilePath = profile, .Output = output, .CacheDir = cache, .DiskBytes = diskBytes},
            client,
            progress);
  };
}

// The card is written by the elevated writer, or in this process when it is elevated already.
json::Value flashCard(const Context& ctx, const std::string& image, const std::string& mediaFile,
                      bool nonInteractive, std::ostream& progress) {
  // The elevation object is owned here, so the reference handed on lives only until flashCard
  // returns.
  const std::unique_ptr<media::provisionElevation> elevation = media::SystemProvisionElevation();
  return media::authorizedProvisionFlash(
      ctx, *elevation, image, mediaFile, nonInteractive, progress);
}

// Has the flashDirect signature so it can be stored in that field, and writes without any
// elevation step.
json::Value flashDrive(const Context& ctx, const std::string& image, const std::string& mediaFile,
                       bool, std::ostream& progress) {
  return media::flashDirectNVMeMedia(ctx, image, mediaFile, progress);
}

}  // namespace

provisionFlowServices defaultProvisionFlowServices() {
  provisionFlowServices s;
  s.prepareSD = runtimePreparation(provision::prepareSDProvisioning);
  // Direct NVMe writing stays off in this record even though its operations are filled in below.
  s.directWriter = false;
  s.listDirectNVMe = media::listDirectNVMeMedia;
  s.inspectDirectNVMe = media::inspectDirectNVMeMedia;
  s.prepareDirect = runtimePreparation(provision::prepareDirectProvisioning);
  s.flashDirect = flashDrive;
  // Read once when the record is built, so it reflects the console state at that moment, not at
  // later use.
  s.terminal = provisionTerminal();
  s.mediaWriter = true;
  s.request = [](const Context& ctx,
                 const op::Client& client,
                 std::string_view method,
                 std::string_view path,
                 const json::Value* body,
                 const replyReader& reply) {
    // A raw reply is collected only when a reader was given; otherwise nullptr tells the client to
    // discard the body.
    json::Raw raw;
    client.Request<json::Raw, json::Value>(ctx, method, path, body, reply ? &raw : nullptr);
    if (reply) reply(raw.Text());
  };
  // Sign-in runs as the login command does, under that command's own deadline.
  s.login = [](const Context&,
               const std::string& config,
               const std::string& profile,
               const std::string& team,
               bool noBrowser,
               const std::string& origin,
               std::ostream& out) {
    // The login command's own flags; --no-browser is appended only when asked for.
    std::vector<std::string> words = {
        "--config", config, "--profile", profile, "--team", team, "--url", origin};
    if (noBrowser) words.emplace_back("--no-browser");
    const op::managementCommand login{
        .run = op::loginCommand, .needsProject = false, .deadlineSeconds = 300};
    // Both the normal and the error stream of the command go to out.
    op::RunManagement(login, "login", "", words, out, out);
  };
  s.listMedia = [](const Context& ctx) {
    // A fresh storage host is made for each call and freed when the listing returns.
    const std::unique_ptr<media::StorageHost> host = media::SystemStorageHost();
    return media::listProvisionMedia(ctx, *host);
  };
  s.inspectMedia = [](const Context& ctx, const std::string& device) {
    const std::unique_ptr<media::StorageHost> host = media::SystemStorageHost();
    return media::inspectProvisionMedia(ctx, *host, device);
  };
  s.prepare = [](const Context& ctx,
                 const std::string& profile,
                 const std::string& target,
                 const std::string& output,
                 const op::Client& client,
                 const std::string& cache,
                 std::ostream& progress) {
    // Unlike the SD and direct adapter, this request carries an install target and no disk size.
    provision::prepareProvisioning(
        ctx,
        {.ProfilePath = profile, .Output = output, .CacheDir = cache, .InstallTarget = target},
        client,
        progress);
  };
  s.flash = flashCard;
  return s;
}

}  // namespace molv::guided
