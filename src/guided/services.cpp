#include "guided/services.h"

#include <memory>

#include "media/card_queries.h"
#include "media/storage_host.h"
#include "operator/command.h"
#include "provision/prepare.h"

namespace molv::guided {
namespace {

using preparation = void (*)(const Context&, const provision::PrepareRequest&, const op::Client&,
                             std::ostream&);

// The SD and direct preparations take the same inputs: a write plan for a medium of diskBytes.
auto runtimePreparation(preparation prepare) {
  return [prepare](const Context& ctx,
                   const std::string& profile,
                   const std::string& output,
                   const std::string& cache,
                   std::int64_t diskBytes,
                   const op::Client& client,
                   std::ostream& progress) {
    prepare(ctx,
            {.ProfilePath = profile, .Output = output, .CacheDir = cache, .DiskBytes = diskBytes},
            client,
            progress);
  };
}

// The writers land with the elevated writer; until then a write is refused before it starts.
json::Value writerMissing(const Context&, const std::string&, const std::string&, bool,
                          std::ostream&) {
  throw Error("media writing is not available in this build");
}

}  // namespace

provisionFlowServices defaultProvisionFlowServices() {
  provisionFlowServices s;
  s.prepareSD = runtimePreparation(provision::prepareSDProvisioning);
  s.directWriter = false;
  s.listDirectNVMe = media::listDirectNVMeMedia;
  s.inspectDirectNVMe = media::inspectDirectNVMeMedia;
  s.prepareDirect = runtimePreparation(provision::prepareDirectProvisioning);
  s.flashDirect = writerMissing;
  s.terminal = provisionTerminal();
  s.mediaWriter = true;
  s.request = [](const Context& ctx,
                 const op::Client& client,
                 std::string_view method,
                 std::string_view path,
                 const json::Value* body,
                 const replyReader& reply) {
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
    std::vector<std::string> words = {
        "--config", config, "--profile", profile, "--team", team, "--url", origin};
    if (noBrowser) words.emplace_back("--no-browser");
    const op::managementCommand login{
        .run = op::loginCommand, .needsProject = false, .deadlineSeconds = 300};
    op::RunManagement(login, "login", "", words, out, out);
  };
  s.listMedia = [](const Context& ctx) {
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
    provision::prepareProvisioning(
        ctx,
        {.ProfilePath = profile, .Output = output, .CacheDir = cache, .InstallTarget = target},
        client,
        progress);
  };
  s.flash = writerMissing;
  return s;
}

}  // namespace molv::guided
