/*
 * Keeps and checks the saved state of a guided provisioning setup. It sets up the private work
 * directory, names setup directories and reads an imported setup file guarded against being
 * swapped. It resolves the management client, either from the setup's download authorization or
 * from the CLI profile with a sign-in fallback. A saved plan is validated before reuse and
 * rendered as a readable summary. Plan files are replaced through a temporary file. A created
 * profile is compared field by field with the confirmed plan.
 */
#include "guided/flow_state.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "contracts/direct_nvme.h"
#include "core/text.h"
#include "crypto/random.h"
#include "guided/internal/local_time.h"
#include "operator/defaults.h"
#include "operator/output.h"
#include "operator/patterns.h"
#include "operator/profile.h"
#include "platform/file.h"
#include "platform/link.h"
#include "platform/paths.h"
#include "privatefile/file.h"
#include "provision/receipt.h"
#include "provisionmedia/direct.h"

namespace molv::guided {
namespace {

// Largest accepted setup file: 262144 bytes, that is 256 KiB.
constexpr std::size_t kSetupFileLimit = 262144;
// The standalone SD capacity must lie between 12 GiB and 256 GiB inclusive.
constexpr std::int64_t kMinStandaloneSD = std::int64_t{12} << 30;
constexpr std::int64_t kMaxStandaloneSD = std::int64_t{256} << 30;

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

bool knownTopology(std::string_view t) {
  return oneOf(t, {"sd-runtime", "nvme-provisioner", "nvme-direct"});
}

// These two modes pin one application release, so they carry a version and a release id.
bool fixedApplication(std::string_view mode) { return mode == "preload" || mode == "version"; }

// The number of characters, an invalid byte counting as one.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const text::Rune r = text::DecodeUTF8(s, i);
    i += r.Length == 0 ? 1 : r.Length;
  }
  return n;
}

// For example, -1500 ms divides to -1 with remainder -500, so it becomes -2 seconds, not -1.
std::string localTime(std::int64_t unixMillis) {
  // Whole seconds, rounded down also before the epoch.
  std::int64_t seconds = unixMillis / 1000;
  if (unixMillis % 1000 < 0) --seconds;
  const std::chrono::sys_seconds t{std::chrono::seconds{seconds}};
  return text::FormatRFC3339(t, localOffset(t));
}

// Decimal gigabytes with two places: 64000000000 bytes gives "64.00".
std::string gigabytes(std::int64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / 1e9);
}

// A fixed mode needs a version of 1 to 80 characters and a digest release id. Preload on
// nvme-direct is allowed only for a Pi plan. The train must be "none", or a valid train id when
// preloading. Other modes must carry no version fields.
void checkApplication(const provisionFlowPlan& p) {
  if (fixedApplication(p.ApplicationMode)) {
    const std::size_t length = characters(p.ApplicationVersion);
    const bool trainPreload =
        p.ApplicationMode == "preload" && op::resourceIDPattern().Match(p.Train);
    const bool valid = length >= 1 && length <= 80 &&
                       op::digestPattern().Match(p.ApplicationReleaseID) &&
                       (p.ApplicationMode != "preload" || p.Topology != "nvme-direct" ||
                        provision::isPiPlan(p.Platform, p.Topology)) &&
                       (p.Train == "none" || trainPreload);
    if (!valid) throw Error("invalid saved application selection");
  } else if (!p.ApplicationVersion.empty() || !p.ApplicationReleaseID.empty()) {
    throw Error("version fields on a different application selection");
  }
}

// The count must be unlimited or between 1 and 1000. A target device limits it to exactly 1 and
// must itself validate. Image mode needs an absolute output path, and an imported image must be
// absolute.
void checkChoices(const provisionFlowPlan& p) {
  bool valid = p.Count.Unlimited() || (p.Count.Value() >= 1 && p.Count.Value() <= 1000);
  if (valid && p.Target) {
    valid = p.Count.Value() == 1;
    try {
      p.Target->validate();
    } catch (const Error&) {
      valid = false;
    }
  }
  if (p.Mode == "image" && !platform::IsAbsolute(p.Output)) valid = false;
  if (!p.ImportedImage.empty() && !platform::IsAbsolute(p.ImportedImage)) valid = false;
  if (!valid) throw Error("invalid saved provisioning choices");
}

// nvme-direct needs ready firmware, no target and no SD media, plus direct media when flashing.
// Its disk size is checked by validating a direct plan that uses the layout's image size, and the
// saved media must match that size. sd-runtime needs 12 to 256 GiB in whole 512-byte sectors, with
// matching media if any. Other topologies carry no direct choices.
void checkTopology(const provisionFlowPlan& p) {
  if (p.Topology == "nvme-direct") {
    if (!p.FirmwareReady || p.Target || p.Media || (p.Mode == "flash" && !p.DirectMedia)) {
      throw Error("invalid saved direct NVMe plan");
    }
    const contracts::DirectNVMeLayout layout = contracts::DirectNVMe();
    provisionmedia::DirectPlan{.SchemaVersion = 1,
                               .Format = std::string(provisionmedia::kDirectPlanFormat),
                               .DiskBytes = p.DiskBytes,
                               .ImageBytes = layout.ImageBytes()}
        .Validate();
    if (p.DirectMedia) {
      bool same = p.DirectMedia->Bytes == p.DiskBytes;
      try {
        p.DirectMedia->Validate();
      } catch (const Error&) {
        same = false;
      }
      if (!same) throw Error("saved external NVMe identity differs");
    }
  } else if (p.Topology == "sd-runtime") {
    const bool valid = !p.DirectMedia && !p.FirmwareReady && !p.Target &&
                       p.DiskBytes >= kMinStandaloneSD && p.DiskBytes <= kMaxStandaloneSD &&
                       p.DiskBytes % 512 == 0 && (!p.Media || p.Media->Bytes == p.DiskBytes);
    if (!valid) throw Error("invalid standalone SD capacity/media plan");
  } else if (p.DirectMedia || p.DiskBytes != 0 || p.FirmwareReady) {
    throw Error("direct choices on a different topology");
  }
}

template <typename T>
std::string encoded(const T& v) {
  return json::Encode(v);
}

// The reply is decoded and thrown away. The request only shows that the client can reach the
// service and is authorised.
void getMe(const provisionFlowState& state, const Context& ctx, const op::Client& client) {
  std::map<std::string, json::Value> me;
  flowRequest(state.services, ctx, client, "GET", "/me", &me);
}

// The setup's own download token is used instead of the CLI profile. An explicit --url must match
// the setup's coordinator. The client is stored only after the setup validates and /me succeeds.
void downloadClient(const Context& ctx, const provisionFlowOptions& o,
                    const provision::ProvisioningProfile& setup, provisionFlowState& state) {
  if (o.given("url") && o.URL != setup.Coordinator) {
    throw Error("setup coordinator differs from the selected origin");
  }
  op::Origin(setup.Coordinator);
  op::Client client;
  client.profile = {.URL = setup.Coordinator,
                    .Team = setup.Organization,
                    .Project = setup.Fleet,
                    .Token = setup.DownloadAuthorization->Token};
  setup.validate(client);
  getMe(state, ctx, client);
  state.client = client;
}

}  // namespace

// Defaults both directories under the user cache directory. Only WorkDir is made absolute and
// created as a private directory.
void prepareWorkDirectory(provisionFlowOptions& o) {
  const std::string cache = platform::UserCacheDir();
  const std::string base = platform::Join(platform::Join(cache, "molvex"), "provisioning");
  if (o.WorkDir.empty()) o.WorkDir = platform::Join(base, "setups");
  if (o.Cache.empty()) o.Cache = platform::Join(base, "bases");
  o.WorkDir = platform::Absolute(o.WorkDir);
  privatefile::EnsureDir(o.WorkDir);
}

std::string newSetupID() { return crypto::RandomHex(8); }

std::string setupDirectory(const std::string& workDir, const std::string& id) {
  return platform::Join(workDir, id);
}

// Lstat refuses anything but a regular file within the limit, including a symlink. At most one
// byte past the limit is read. Any read or decode error becomes one message. The caller's profile
// is replaced only after a full strict decode.
void readSetupDownload(const std::string& path, provision::ProvisioningProfile& profile) {
  const platform::FileStatus seen = platform::Lstat(path);
  if (seen.Type != platform::FileType::Regular || seen.Size > kSetupFileLimit) {
    throw Error("setup must be a bounded regular file");
  }
  const platform::FileIdentity named = platform::IdentityOf(path);
  // Whatever was put there since the look is opened without waiting, and then refused below.
  platform::File file = platform::OpenReadNoWait(path);
  bool same = false;
  try {
    same = platform::Stat(file).Type == platform::FileType::Regular &&
           platform::IdentityOf(file) == named;
  } catch (const Error&) {
    same = false;
  }
  // The opened file must be the same regular file that was looked at by path. Otherwise something
  // replaced it between the look and the open.
  if (!same) throw Error("setup file changed during import");
  std::string text;
  try {
    text = platform::ReadBounded(file, kSetupFileLimit + 1).Data;
    if (text.size() > kSetupFileLimit + 1) text.resize(kSetupFileLimit + 1);
    provision::ProvisioningProfile decoded;
    json::DecodeStrict(text, decoded);
    profile = std::move(decoded);
  } catch (const Error&) {
    throw Error("invalid provisioning setup file");
  }
}

// A resumed plan (non-empty ID) restores team, project and origin, with --url still winning.
// Moving to another origin or team clears the profile's token and project. A token refused with
// 401, or no token at all, leads to sign-in, which needs a terminal. The signed-in profile must
// then have the same team and origin.
void provisionFlowClient(const Context& ctx, provisionFlowOptions& o,
                         const provision::ProvisioningProfile* setup, const provisionQuestions& q,
                         provisionFlowState& state) {
  if (setup && setup->DownloadAuthorization) return downloadClient(ctx, o, *setup, state);

  o.Config = op::ConfigPath(o.Config);
  op::Profile p = op::Resolve(o.Config, o.Profile);
  if (!state.plan.ID.empty()) {
    o.Team = state.plan.Team;
    o.Project = state.plan.Project;
    if (!o.given("url")) o.URL = state.plan.Origin;
  }
  if (!o.URL.empty() && o.URL != p.URL) {
    p.Token.clear();
    p.Project.clear();
    p.URL = o.URL;
  }
  if (p.URL.empty()) p.URL = std::string(op::kDefaultManagementOrigin);
  o.URL = p.URL;
  if (setup && setup->Coordinator != o.URL) {
    throw Error(
        "setup coordinator differs from the selected CLI origin; use --url explicitly for another "
        "installation");
  }
  if (o.Team.empty()) o.Team = p.Team;
  if (o.Team.empty()) o.Team = q.text("Team", "");
  if (!op::resourceIDPattern().Match(o.Team)) throw Error("invalid team");
  if (o.Team != p.Team) {
    p.Token.clear();
    p.Project.clear();
    p.Team = o.Team;
  }
  if (o.Project.empty()) o.Project = p.Project;
  op::Origin(o.URL);

  op::Client client;
  client.profile = p;
  try {
    // Without a token there is nothing to ask the service: go straight to signing in.
    if (p.Token.empty()) throw Error("no token");
    getMe(state, ctx, client);
    state.client = client;
    return;
  } catch (const Error& e) {
    const auto* api = FindError<op::APIError>(e);
    // A failure with a token that is not a 401 is rethrown. The "no token" error falls through
    // because the token is empty.
    if (!p.Token.empty() && !(api && api->Status() == 401)) throw;
  }
  if (!q.interactive) {
    throw Error("sign in first with molv login --team TEAM before non-interactive provisioning");
  }
  *state.err << "Sign in to your team to prepare this device.\n";
  state.services.login(ctx, o.Config, o.Profile, o.Team, o.NoBrowser, o.URL, *state.err);
  const op::Profile signedIn = op::Resolve(o.Config, o.Profile);
  if (signedIn.Team != o.Team || signedIn.URL != o.URL) {
    throw Error("sign-in returned a different team or coordinator");
  }
  client.profile = signedIn;
  state.client = client;
  getMe(state, ctx, client);
}

std::string provisionPlanSummary(const provisionFlowPlan& plan) {
  std::string s;
  auto line = [&](const std::string& text) {
    s += text;
    s += '\n';
  };
  // User-facing values pass through provisionDisplay before they are shown.
  auto shown = [](std::string_view text) { return provisionDisplay(text); };
  line("");
  line("Provisioning plan");
  line("  Topology: " + shown(plan.Topology));
  line("  Platform: " + shown(plan.Platform));
  line("  OS image: " + shown(plan.ReleaseVersion));
  if (plan.Hardware) {
    std::string sets;
    for (const std::string& id : plan.Hardware->Sets) {
      if (!sets.empty()) sets += ", ";
      sets += id;
    }
    line("  Optional hardware: " + sets);
  }
  // Team-dependent lines appear only when the plan has a team.
  if (!plan.Team.empty()) {
    line("  Team/project: " + shown(plan.Team) + " / " + shown(plan.Project));
    line("  Device allowance: " + plan.Count.String());
    const bool fixed = fixedApplication(plan.ApplicationMode);
    if (plan.Train == "none") {
      line(fixed ? "  Assign application version: " + shown(plan.ApplicationVersion) +
                       " (fixed version)"
                 : "  Application: enroll only");
    } else {
      line("  Assign application train: " + shown(plan.Train));
    }
    if (plan.ApplicationMode == "preload") {
      line("  Preload application: " + shown(plan.ApplicationVersion) + " (offline first boot)");
    } else if (plan.ApplicationMode == "version" || plan.Train != "none") {
      line("  Download application after cloud connectivity established");
    }
    // An absolute expiry wins over a lifetime; with neither, the key never expires.
    if (plan.ExpiresAt) {
      line("  Enrollment key expires: " + localTime(*plan.ExpiresAt));
    } else if (plan.LifetimeSeconds) {
      line(fmt::format("  Enrollment key lifetime: {} seconds", *plan.LifetimeSeconds));
    } else {
      line("  Enrollment key: never expires");
    }
    if (plan.DownloadExpiresAt > 0) {
      line("  Image downloads expire: " + localTime(plan.DownloadExpiresAt));
    }
  }
  // Direct NVMe media wins over SD media. A plan with neither falls through to the save-image
  // line.
  if (plan.Mode == "flash" && plan.DirectMedia) {
    const media::ProvisionNVMeMedia& m = *plan.DirectMedia;
    line("  ERASE NVMe: " + shown(m.Product) + " · " + gigabytes(m.Bytes) + " GB · " + m.Device +
         " · serial " + shown(m.Serial));
  } else if (plan.Mode == "flash" && plan.Media) {
    const media::ProvisionMedia& m = *plan.Media;
    line("  ERASE SD: " + shown(m.Product) + " · " + gigabytes(m.Bytes) + " GB · " + m.Device +
         " · serial " + shown(m.Serial));
  } else {
    line("  Save image: " + shown(plan.Output));
  }
  if (plan.Topology == "nvme-direct") {
    line(fmt::format(
        "  Exact NVMe capacity: {} bytes. The board boot firmware must support the selected "
        "storage path.",
        plan.DiskBytes));
    line(
        "  First NVMe boot: generate device/SSH identity, initialize local storage, then enroll "
        "when online. No board SPI is written.");
  } else if (plan.Topology == "sd-runtime") {
    line(fmt::format(
        "  Standalone SD capacity: {} bytes. This card stays in the device. No NVMe or board SPI "
        "is modified.",
        plan.DiskBytes));
  } else if (plan.Topology == "nvme-provisioner" && plan.Target) {
    line("  On SD boot: erase NVMe " + shown(plan.Target->Model) + " / " +
         shown(plan.Target->Serial) + ", then shut down.");
  } else if (plan.Topology == "nvme-provisioner") {
    line(
        "  On SD boot: erase the single internal NVMe, install the OS, then shut down. This card "
        "is reusable across the device allowance.");
  }
  return s;
}

// Runs the checks cheapest first. The setup identity is skipped for an imported image. A flashed
// card is admitted only on topologies other than nvme-direct, which has no SD card. Last, the
// stage must be one of the known ones.
void validateFlowPlan(std::string_view setupID, const provisionFlowPlan& p) {
  if (p.Version != 1 || p.ID != setupID || (p.Mode != "image" && p.Mode != "flash") ||
      !knownTopology(p.Topology) || p.Platform.empty()) {
    throw Error("invalid saved provisioning plan");
  }
  if (p.ImportedImage.empty() &&
      (!op::resourceIDPattern().Match(p.Team) || !op::resourceIDPattern().Match(p.Project) ||
       !op::digestPattern().Match(p.ReleaseID))) {
    throw Error("invalid saved setup identity");
  }
  if (!oneOf(p.ApplicationMode, {"", "preload", "train", "version", "none"})) {
    throw Error("invalid saved application startup mode");
  }
  checkApplication(p);
  checkChoices(p);
  checkTopology(p);
  if (p.Mode == "flash" && p.Topology != "nvme-direct") {
    if (!p.Media) throw Error("saved card identity missing");
    media::admitProvisionMedia(*p.Media);
  }
  if (!oneOf(p.Stage,
             {kStageConfirmed,
              kStageCreatingProfile,
              kStageProfileCreated,
              kStagePrepared,
              kStageFlashPending,
              kStageComplete})) {
    throw Error("unknown saved setup stage");
  }
}

void saveProvisionPlan(const std::string& setupDir, const provisionFlowPlan& plan) {
  replaceSetupFile(setupDir, kPlanFile, [&](const std::string& temporary) {
    op::PrivateOutput(temporary, plan);
  });
}

// The temporary file gets a hidden, random name in the same directory, and the replace then puts
// it in place. If the replace fails, the temporary file is removed, and a failure to remove it is
// ignored in favour of the replace error.
void replaceSetupFile(const std::string& setupDir, std::string_view name,
                      const std::function<void(const std::string&)>& write) {
  const std::string temporary =
      platform::Join(setupDir, "." + std::string(name) + "-" + crypto::RandomHex(8));
  write(temporary);
  try {
    op::replacePrivateFile(temporary, platform::Join(setupDir, name));
  } catch (const Error&) {
    try {
      platform::Remove(temporary);
    } catch (const Error&) {
      // The rename's failure is the one to report.
    }
    throw;
  }
}

// Hardware is compared through its JSON encoding. A fixed plan needs the same mode and version,
// and the same release when the plan names one. An unfixed plan needs a matching mode when it has
// one, and the profile must not be fixed. Schema 2 and later also compares the allowance and the
// train, with an absent train read as "none".
void profileMatchesPlan(const provision::ProvisioningProfile& profile,
                        const provisionFlowPlan& plan) {
  if (encoded(profile.Hardware) != encoded(plan.Hardware)) {
    throw Error("hardware selection differs from the confirmed plan");
  }
  if (profile.PlatformReleaseID != plan.ReleaseID ||
      profile.PlatformVersion != plan.ReleaseVersion || profile.Fleet != plan.Project ||
      profile.Organization != plan.Team || profile.Board != plan.Platform) {
    throw Error("provisioning profile differs from the confirmed plan");
  }
  if (profile.effectiveTopology() != plan.Topology)
    throw Error("provisioning profile differs from the confirmed plan");
  const provision::provisionApplication app = profile.effectiveApplication();
  if (fixedApplication(plan.ApplicationMode)) {
    const bool same = app.Mode == plan.ApplicationMode && app.Version == plan.ApplicationVersion &&
                      (plan.ApplicationReleaseID.empty() ||
                       (app.Release && app.Release->ID == plan.ApplicationReleaseID));
    if (!same) throw Error("prepared application version differs from confirmed plan");
  } else if ((!plan.ApplicationMode.empty() && plan.ApplicationMode != app.Mode) ||
             fixedApplication(app.Mode)) {
    throw Error("application assignment differs from confirmed plan");
  }
  if (profile.SchemaVersion >= 2 && (profile.DeviceAllowance != plan.Count ||
                                     profile.ReleaseTrain.value_or("none") != plan.Train)) {
    throw Error("provisioning profile allowance or train differs from the confirmed plan");
  }
}

}  // namespace molv::guided
