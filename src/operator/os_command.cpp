// molv os status | assign | policy | set-policy
#include <cstdint>
#include <string>
#include <vector>

#include "contracts/hardware.h"
#include "core/error.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"
#include "operator/internal/project_path.h"
#include "operator/internal/replies.h"

namespace molv::op {

namespace {

// The device must be given as the full digest form.
void needDeviceDigest(const commandOptions& o) {
  if (!isDigest(o.device)) throw Error("--device requires the full lowercase device identity");
}

}  // namespace

// The device record is read as a generic value, and only its "os" member, found by findMember's
// lenient lookup, is printed.
void osStatus(const commandRun& r) {
  needDeviceDigest(r.o);
  json::Value reply;
  r.get(projectPath(r) + "/devices/" + r.o.device, reply);
  const json::Value* os = findMember(reply, "os");
  // A missing or null "os" member means this coordinator reports no OS status.
  if (!os || os->IsNull()) throw Error("OS status unavailable from this coordinator");
  writeResult(r.o, r.out, json::Value(*os));
}

void osAssign(const commandRun& r) {
  const auto& o = r.o;
  needDeviceDigest(o);
  // The release is named only by its platform release digest.
  if (!isDigest(o.id)) throw Error("--id requires a platform release digest");
  const std::string device = projectPath(r) + "/devices/" + o.device;
  // A negative expected generation means "use the current one": the device is read first and its
  // os.assignment.generation is sent as expectedGeneration.
  std::int64_t generation = o.expectedGeneration;
  if (generation < 0) {
    deviceOSReply current;
    r.client().Request(r.ctx, "GET", device, nullptr, &current);
    generation = current.os.assignment.generation;
  }
  json::Value reply;
  r.send("PUT",
         device + "/os-assignment",
         body{{"expectedGeneration", raw(generation)}, {"platformReleaseId", raw(o.id)}},
         reply);
  writeResult(o, r.out, reply);
}

void osPolicy(const commandRun& r) {
  json::Value reply;
  r.get(projectPath(r) + "/os-policy", reply);
  writeResult(r.o, r.out, reply);
}

void osSetPolicy(const commandRun& r) {
  const auto& o = r.o;
  // The flag must be present even to clear the policy. An empty value gives an empty list.
  if (!r.set.IsSet("platform-releases")) {
    throw Error("--platform-releases required; pass an explicit empty value to clear policy");
  }
  std::vector<std::string> ids;
  if (!o.platformReleases.empty()) ids = splitCommas(o.platformReleases);
  // One baseline per hardware profile at most, so the catalogue bounds the list.
  const std::size_t rows = contracts::Profiles().size();
  if (ids.size() > rows) {
    throw Error("at most " + std::to_string(rows) + " OS hardware baselines are supported");
  }
  for (const auto& id : ids) {
    if (!isDigest(id)) throw Error("OS baselines require platform release digests");
  }
  const std::string policy = projectPath(r) + "/os-policy";
  // As with the OS assignment, a negative expected revision is replaced by the policy's current
  // revision before the PUT.
  std::int64_t revision = o.expectedRevision;
  if (revision < 0) {
    revisionReply current;
    r.client().Request(r.ctx, "GET", policy, nullptr, &current);
    revision = current.revision;
  }
  json::Value reply;
  r.send("PUT",
         policy,
         body{{"expectedRevision", raw(revision)}, {"platformReleaseIds", raw(ids)}},
         reply);
  writeResult(o, r.out, reply);
}

}  // namespace molv::op
