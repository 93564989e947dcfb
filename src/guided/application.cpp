/*
 * Settles the application part of a guided provisioning flow. normalizeApplicationOptions first
 * reconciles the command-line flags into a mode and a delivery. selectProvisionApplication then
 * asks whatever is still open and checks each answer against the management service. It sends
 * requests through the caller's applicationRequest callback and decodes each reply with get into
 * the small reply structs below. Two helpers remain: one recognises the service's exact 400
 * refusals of a provisioning profile, and one looks up a burn option in the platform catalogue.
 */
#include "guided/application.h"

#include <string>
#include <vector>

#include "core/encoding.h"
#include "operator/client.h"
#include "operator/patterns.h"

namespace molv::guided {
namespace {

// Shared by every check that finds both a fixed version and a train asked for.
constexpr std::string_view kChooseOne =
    "choose --app-version or --train for application assignment";
constexpr std::string_view kEnrollOnly =
    "enroll-only provisioning has no application image delivery";

// These reply shapes declare only the members this file reads from the management service.
struct trainEntry {
  std::string ID;
};
struct trainList {
  std::vector<trainEntry> Trains;
};
struct trainReply {
  std::string ID;
  std::string ReleaseID;
};
struct buildEntry {
  std::string Version;
};
struct buildList {
  std::vector<buildEntry> Builds;
};
struct buildReply {
  std::string Version;
  std::string ReleaseID;
};

// Each overload maps JSON member names to fields; the pointer argument only selects the overload
// for its type.
constexpr auto JsonFields(const trainEntry*) {
  return json::Fields(json::Member("id", &trainEntry::ID));
}
constexpr auto JsonFields(const trainList*) {
  return json::Fields(json::Member("trains", &trainList::Trains));
}
constexpr auto JsonFields(const trainReply*) {
  return json::Fields(json::Member("id", &trainReply::ID),
                      json::Member("releaseId", &trainReply::ReleaseID));
}
constexpr auto JsonFields(const buildEntry*) {
  return json::Fields(json::Member("version", &buildEntry::Version));
}
constexpr auto JsonFields(const buildList*) {
  return json::Fields(json::Member("builds", &buildList::Builds));
}
constexpr auto JsonFields(const buildReply*) {
  return json::Fields(json::Member("version", &buildReply::Version),
                      json::Member("releaseId", &buildReply::ReleaseID));
}

// Sends a GET and decodes the reply inside the reader. Any decode Error, such as a "trains" member
// that is an object instead of an array, becomes "invalid management response". Errors raised by
// the request itself, such as a 404, sit outside the try and reach the caller unchanged.
template <typename T>
T get(const applicationRequest& request, const std::string& path) {
  T reply;
  request("GET", path, [&](std::string_view text) {
    try {
      json::Decode(text, reply);
    } catch (const Error&) {
      throw Error("invalid management response");
    }
  });
  return reply;
}

}  // namespace

// The checks run in this order: preload is folded in first, then --app-version, then --train. For
// example, "--app-version 1.2.3 --train none" passes the version step with mode "version", and the
// train step then refuses it.
void normalizeApplicationOptions(provisionFlowOptions& o) {
  std::string& mode = o.ApplicationMode;
  std::string& delivery = o.Delivery;
  if (!mode.empty() && mode != "preload" && mode != "train" && mode != "version" &&
      mode != "none") {
    throw Error("--application must be train, version, none or preload");
  }
  if (!delivery.empty() && delivery != "preload" && delivery != "download") {
    throw Error("--delivery must be preload or download");
  }
  // Preload is recorded as the delivery here, and the mode becomes "train" or "version".
  // selectProvisionApplication sets the mode back to "preload" once the release is known.
  if (mode == "preload") {
    if (delivery == "download") {
      throw Error("--application preload conflicts with --delivery download");
    }
    delivery = "preload";
    mode = o.Train.empty() || o.Train == "none" ? "version" : "train";
  }
  if (!o.ApplicationVersion.empty()) {
    // A fixed version conflicts with a train mode, with enroll-only, and with any explicit --train
    // other than none.
    if (mode == "train" || mode == "none" || (o.given("train") && o.Train != "none")) {
      throw Error(std::string(kChooseOne));
    }
    // A bare --app-version defaults its delivery to preload. When --application version is given
    // explicitly, the delivery is left open for the later question.
    if (mode.empty() && delivery.empty()) delivery = "preload";
    mode = "version";
  }
  if (o.given("train")) {
    if (o.Train == "none") {
      if (!mode.empty() && mode != "none") {
        throw Error("--train none conflicts with application assignment");
      }
      mode = "none";
    } else {
      if (!mode.empty() && mode != "train") throw Error(std::string(kChooseOne));
      mode = "train";
    }
  }
  // Enroll-only has no image, so any delivery, given or derived, is refused.
  if (mode == "none" && !delivery.empty()) throw Error(std::string(kEnrollOnly));
}

// Asks for the mode when none is set; the non-interactive error comes from q.choose. Train mode
// lists the fleet's trains, with the first as default, and checks the id even when it came from a
// flag. Version mode sets Train to "none", lists builds if needed, and fetches the chosen one. The
// reply must echo the same version and a digest-form release id, so "2.0.0" for "2.0" is refused.
// After that the delivery is settled.
void selectProvisionApplication(provisionFlowOptions& o, const provisionQuestions& q,
                                const applicationRequest& request, bool preloadAllowed) {
  if (o.ApplicationMode.empty()) {
    o.ApplicationMode = q.choose(
        "Application assignment",
        {"train", "version", "none"},
        {"Assign a release train", "Assign a specific version", "Enroll only (no application)"},
        "train");
  }
  if (o.ApplicationMode == "none") {
    if (!o.Delivery.empty()) throw Error(std::string(kEnrollOnly));
    o.Train = "none";
    return;
  }
  if (o.ApplicationMode == "train") {
    if (o.Train.empty()) {
      const auto list = get<trainList>(request, "/fleets/" + o.Project + "/trains");
      if (list.Trains.empty()) throw Error("no application release trains available");
      std::vector<std::string> ids;
      for (const trainEntry& t : list.Trains) ids.push_back(t.ID);
      o.Train = q.choose("Application release train", ids, ids, ids.front());
    }
    // Checked also for a train given on the command line, so a value such as "Beta" is refused.
    if (!op::resourceIDPattern().Match(o.Train)) throw Error("invalid application release train");
  } else {
    o.Train = "none";
    if (o.ApplicationVersion.empty()) {
      const auto list = get<buildList>(request, "/builds");
      if (list.Builds.empty()) throw Error("no published application versions available");
      std::vector<std::string> versions;
      for (const buildEntry& b : list.Builds) versions.push_back(b.Version);
      o.ApplicationVersion = q.choose("Application version", versions, versions, versions.front());
    }
    const auto build =
        get<buildReply>(request, "/builds/" + encoding::PathEscape(o.ApplicationVersion));
    if (build.Version != o.ApplicationVersion || !op::digestPattern().Match(build.ReleaseID)) {
      throw Error("published application version identity differs");
    }
    o.ApplicationReleaseID = build.ReleaseID;
  }
  if (o.Delivery.empty()) {
    // Without a terminal the delivery is always download, even when preload is allowed.
    // Interactively the default follows preloadAllowed.
    o.Delivery =
        q.interactive
            ? q.choose("Application image",
                       {"preload", "download"},
                       {"Preload an image", "Download after cloud connectivity established"},
                       preloadAllowed ? "preload" : "download")
            : "download";
  }
  if (o.Delivery == "preload") {
    if (!preloadAllowed) {
      throw Error(
          "this OS/topology does not support application preloading; use a compatible OS image "
          "or --delivery download");
    }
    // A version already has its release id. For a train, its current release is fetched, and that
    // id is stored as both the release id and the version to preload.
    if (o.ApplicationMode == "train") {
      const auto train = get<trainReply>(
          request, "/fleets/" + o.Project + "/trains/" + encoding::PathEscape(o.Train));
      if (train.ID != o.Train || !op::digestPattern().Match(train.ReleaseID)) {
        throw Error("the selected train has no application release to preload");
      }
      o.ApplicationReleaseID = train.ReleaseID;
      o.ApplicationVersion = train.ReleaseID;
    }
    o.ApplicationMode = "preload";
  }
}

// FindError also finds an APIError wrapped inside another error. Only status 400 with one of these
// exact, case-sensitive messages counts. Other statuses, other wording and plain Errors return
// false.
bool provisionSchemaRejected(const std::exception& e) {
  const auto* api = FindError<op::APIError>(e);
  if (!api || api->Status() != 400) return false;
  const std::string& m = api->Message();
  return m == "Choose an application bootstrap mode" ||
         m == "Invalid application bootstrap fields" ||
         m == "Unsupported provisioning profile version";
}

// The search stops at the first platform whose ID matches. If the option is not found there, a
// default-constructed option and false are returned, without looking further.
std::pair<contracts::ProvisioningBurnOption, bool> standardProvisioningOption(
    std::string_view platform, std::string_view option) {
  for (const contracts::ProvisioningPlatform& p : contracts::ProvisioningPlatforms()) {
    if (p.ID != platform) continue;
    for (const contracts::ProvisioningBurnOption& b : p.BurnOptions) {
      if (b.ID == option) return {b, true};
    }
    break;
  }
  return {{}, false};
}

}  // namespace molv::guided
