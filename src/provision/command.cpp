// molv provision target, create and prepare, and the option set every provisioning subcommand
// shares.
#include "provision/command.h"

#include <streambuf>

#include "core/error.h"
#include "core/text.h"
#include "operator/output.h"
#include "operator/patterns.h"
#include "operator/profile.h"
#include "operator/request_body.h"
#include "operator/secret_output.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/stream.h"
#include "provision/export.h"
#include "provision/prepare.h"
#include "provision/profile.h"

namespace molv::provision {
namespace {

// The installer topology shows none of the preparation's progress.
class discardBuffer : public std::streambuf {
 protected:
  // Returns something other than EOF, so a single character "succeeds" and the stream never goes
  // bad.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  // Claims all n characters were written and drops them.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

// Each option writes into its field of o, so o must outlive the parsing of set.
void defineOptions(flags::FlagSet& set, provisionOptions& o) {
  set.String(
      &o.topology, "topology", "nvme-provisioner", "sd-runtime, nvme-provisioner or nvme-direct");
  set.Int64(&o.diskBytes, "disk-bytes", 0, "Standalone SD or direct NVMe: exact media capacity");
  set.Bool(&o.bootFirmwareReady,
           "boot-firmware-ready",
           false,
           "Matching Molvex SPI firmware is installed separately");
  set.String(&o.config, "config", "", "Private CLI configuration");
  set.String(&o.profile, "profile", "", "Saved CLI profile");
  set.String(&o.team, "team", "", "Team ID");
  set.String(&o.project, "project", "", "Project ID");
  set.String(&o.id, "id", "", "Immutable platform release ID");
  set.String(&o.train, "train", "", "Initial release train");
  // Parsed by countOption, which writes into o.count; count starts at 1.
  set.Var(o.countOption, "count", "Enrollment allowance: unlimited or 1–1000");
  // The header does not say that 0 means "never expires"; createCommand uses set.IsSet to tell an
  // explicit --ttl from this default.
  set.Int64(&o.ttl, "ttl", 0, "Optional expiry in seconds; omitted means never expires");
  set.Bool(&o.noExpiry, "no-expiry", false, "No calendar expiry");
  set.String(&o.output, "output", "", "New private profile or image output");
  set.String(&o.provisioningProfile,
             "provisioning-profile",
             "",
             "Private downloaded provisioning profile");
  set.String(&o.installTarget, "install-target", "", "Private exact NVMe installation target JSON");
  set.String(&o.cache, "cache", "", "Verified shared-base cache directory");
  set.String(&o.device, "device", "", "Exact removable SD device");
  set.String(&o.model, "model", "", "Exact NVMe model");
  set.String(&o.serial, "serial", "", "Exact NVMe serial");
  set.Int64(&o.bytes, "bytes", 0, "Exact NVMe capacity in bytes");
  set.String(&o.media, "media", "", "Private media identity captured by provision media");
  set.String(&o.image, "image", "", "Prepared private image with adjacent receipt");
  set.Bool(&o.yes, "yes", false, "Erase only the exact recorded removable media");
}

// The resolved profile, with flags layered on top.
op::Client provisionClient(const provisionOptions& o) {
  op::Profile profile = op::Resolve(o.config, o.profile);
  if (!o.team.empty()) {
    // Switching to another team drops the saved project, since it belongs to the old team: profile
    // team A with project P plus --team B gives no project unless --project is also set; --team A
    // keeps P.
    if (o.team != profile.Team) profile.Project.clear();
    profile.Team = o.team;
  }
  if (!o.project.empty()) profile.Project = o.project;
  return op::Client{.profile = profile};
}

void targetCommand(const provisionRun& r) {
  const provisionOptions& o = r.o;
  if (o.output.empty()) throw Error("--output required");
  // validate throws unless Device is a whole namespace /dev/nvmeXnY, Model and Serial are 1–100
  // bytes, and Bytes is a multiple of 512 and at least the single-NVMe minimum; nothing is written
  // on failure.
  const ProvisionTarget t{
      .Device = o.device, .Model = o.model, .Serial = o.serial, .Bytes = o.bytes};
  t.validate();
  op::PrivateOutput(o.output, t);
}

void createCommand(const provisionRun& r) {
  const provisionOptions& o = r.o;
  const op::Client& client = *r.client;
  const std::string& project = client.profile.Project;
  // The project comes from the resolved profile and flags, and --id must have the form of a
  // digest.
  if (!op::resourceIDPattern().Match(project) || !op::digestPattern().Match(o.id) ||
      o.output.empty()) {
    throw Error("project, --id platform release and --output required");
  }
  // IsSet tells an explicit --ttl 0 apart from the default 0, so only a given --ttl becomes
  // lifetimeSeconds.
  const bool ttlGiven = r.set.IsSet("ttl");
  if (ttlGiven && o.noExpiry) throw Error("choose either --ttl or --no-expiry");

  op::body in{{"platformReleaseId", op::raw(o.id)},
              {"count", op::raw(o.count)},
              {"lifetimeSeconds", ttlGiven ? op::raw(o.ttl) : json::Raw("null")}};
  // An unlimited count needs profile version 2, and the topologies below override it with
  // insert_or_assign: unlimited with nvme-direct sends 3. The default nvme-provisioner sends no
  // topology field.
  if (o.count.Unlimited()) in.insert_or_assign("profileVersion", op::raw(2));
  if (!o.train.empty()) in.emplace("train", op::raw(o.train));
  if (o.topology == "sd-runtime") {
    in.insert_or_assign("topology", op::raw(o.topology));
    in.insert_or_assign("profileVersion", op::raw(2));
  } else if (o.topology == "nvme-direct") {
    in.insert_or_assign("topology", op::raw(o.topology));
    in.insert_or_assign("profileVersion", op::raw(3));
  }

  // The issued profile carries a live enrollment token: its file is claimed before the request,
  // so that an unusable --output never costs an issued profile, and removed unless it lands.
  op::secretOutput file(o.output);
  ProvisioningProfile issued;
  // The profile comes back into issued and must pass validation for this client before any byte of
  // it reaches the file.
  client.Request(r.ctx, "POST", "/fleets/" + project + "/provisioning-profiles", &in, &issued);
  issued.validate(client);
  file.Write(issued);
}

void prepareCommand(const provisionRun& r) {
  const provisionOptions& o = r.o;
  const op::Client& client = *r.client;
  std::ostream& err = r.err;
  if (o.provisioningProfile.empty() || o.output.empty()) {
    throw Error("--provisioning-profile and --output required");
  }
  std::string cache = o.cache;
  if (cache.empty()) {
    // Default: <user cache dir>/molvex/provisioning.
    cache = platform::Join(platform::Join(platform::UserCacheDir(), "molvex"), "provisioning");
  }
  platform::WriteStream(err,
                        "Verifying and preparing the shared base; no physical media is opened.\n");
  const PrepareRequest request{.ProfilePath = o.provisioningProfile,
                               .Output = o.output,
                               .CacheDir = cache,
                               .DiskBytes = o.diskBytes,
                               .InstallTarget = o.installTarget};
  if (o.topology == "nvme-direct") {
    // Checked before anything is read or fetched.
    if (!o.bootFirmwareReady) throw Error("direct NVMe requires --boot-firmware-ready");
    prepareDirectProvisioning(r.ctx, request, client, err);
  } else if (o.topology == "sd-runtime") {
    prepareSDProvisioning(r.ctx, request, client, err);
  } else {
    // Any topology other than the two above, the default nvme-provisioner included, takes this
    // branch, and its progress goes to a stream that drops everything.
    discardBuffer nothing;
    std::ostream discard(&nothing);
    prepareProvisioning(r.ctx, request, client, discard);
  }
  platform::WriteStream(
      r.out,
      "Prepared and independently verified private image: " + text::DisplayFilter(o.output) + "\n");
}

}  // namespace molv::provision
