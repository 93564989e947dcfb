/*
 * Decides which Pi hardware sets a new setup enables. Runs with "none", non-interactive runs
 * without a flag, and non-Pi platforms return early. Otherwise it fetches the project's
 * provisioning manifest through flowRequest, decodes the release payload from canonical base64
 * into a validated JSON manifest, and looks up the sets offered for the platform. IDs come from
 * the comma-split flag or, without a flag, from one yes/no question per offered set. Each ID is
 * checked against the offered sets and for repeats before it is returned with the release.
 */
#include "guided/hardware.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "protocol/manifest.h"

namespace molv::guided {
namespace {

// Limit on the decoded declaration: 32768 bytes passes and 32769 is rejected, because the check
// uses ">".
constexpr std::size_t kMaxDeclarationBytes = 32768;

// Release is empty when the reply omits it or sends null.
struct manifestReply {
  std::optional<protocol::Release> Release;
};

constexpr auto JsonFields(const manifestReply*) {
  return json::Fields(json::Member("release", &manifestReply::Release));
}

// Splits at every comma without trimming, so "hat," gives "hat" and "", and "hat, fan" gives "
// fan". Both then fail the offered check.
std::vector<std::string> splitSets(const std::string& text) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // On the last piece comma is npos, so substr takes the rest of the string; pushing before the
    // npos test keeps that piece.
    ids.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

}  // namespace

std::optional<protocol::HardwareSelection> chooseProvisionHardware(
    const Context& ctx, const provisionQuestions& q, const op::Client& client,
    const provisionFlowOptions& o, const provisionFlowServices& services) {
  // Returns before any request, so these cases never fetch the manifest.
  if (o.Hardware == "none" || (!q.interactive && o.Hardware.empty())) return std::nullopt;
  if (!o.Platform.starts_with("raspberry-pi-")) {
    // "none" has already returned above, so any other flag value on a non-Pi platform is an error.
    if (!o.Hardware.empty()) throw Error("no Pi hardware available for this platform");
    return std::nullopt;
  }
  manifestReply reply;
  try {
    flowRequest(
        services, ctx, client, "GET", "/fleets/" + o.Project + "/provisioning-manifest", &reply);
  } catch (const Error&) {
    throw Wrap("load project hardware options");
  }
  std::vector<std::string> ids;
  // Split before the release check so a flag can be reported when no declaration exists.
  if (!o.Hardware.empty()) ids = splitSets(o.Hardware);
  if (!reply.Release) {
    if (!ids.empty()) throw Error("project has no hardware declaration");
    return std::nullopt;
  }
  std::string declaration;
  try {
    declaration = encoding::Base64DecodeCanonical(reply.Release->Payload);
  } catch (const Error&) {
    throw Error("invalid project hardware declaration");
  }
  if (declaration.size() > kMaxDeclarationBytes) {
    throw Error("invalid project hardware declaration");
  }
  protocol::Manifest manifest;
  try {
    json::Decode(declaration, manifest);
    manifest.Validate();
  } catch (const Error&) {
    throw Error("invalid project hardware manifest");
  }
  std::vector<protocol::HardwareSet> offered;
  if (manifest.Platforms) {
    // A manifest without platforms, or without this platform, leaves offered empty, so any flagged
    // ID fails below.
    if (auto board = manifest.Platforms->find(o.Platform); board != manifest.Platforms->end()) {
      offered = board->second.HardwareSets;
    }
  }
  if (o.Hardware.empty()) {
    for (const protocol::HardwareSet& set : offered) {
      // Asks only when no flag was given; the default answer is "no".
      if (q.choose("Add " + set.Label + "?", {"no", "yes"}, {"No", "Yes"}, "no") == "yes") {
        ids.push_back(set.ID);
      }
    }
  }
  if (ids.empty()) return std::nullopt;
  // Rejects an ID missing from offered, or one already seen at an earlier index; "hat,hat" fails
  // at i = 1.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool known = std::any_of(
        offered.begin(), offered.end(), [&](const auto& set) { return set.ID == ids[i]; });
    if (!known || std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
                      ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw Error("hardware is not offered for this board, or was selected twice");
    }
  }
  return protocol::HardwareSelection{*reply.Release, ids};
}

}  // namespace molv::guided
