// molv devices list | show | follow | delete
#include <cstdint>

#include "core/encoding.h"
#include "core/error.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"
#include "operator/internal/project_path.h"
#include "operator/internal/replies.h"

namespace molv::op {

namespace {

// Any 64 characters name a device here; they are path-escaped.
void needDevice(const commandOptions& o) {
  // Only the length is checked here, which must be exactly 64 characters; delete adds the
  // lowercase digest check.
  if (o.device.size() != 64) throw Error("--device identity required");
}

// The identity is path-escaped, so any characters stay within one segment below the project's
// devices.
std::string devicePath(const commandRun& r) {
  return projectPath(r) + "/devices/" + encoding::PathEscape(r.o.device);
}

}  // namespace

void devicesList(const commandRun& r) {
  json::Value reply;
  r.get(projectPath(r) + "/devices", reply);
  writeResult(r.o, r.out, reply);
}

void devicesShow(const commandRun& r) {
  needDevice(r.o);
  json::Value reply;
  r.get(devicePath(r), reply);
  writeResult(r.o, r.out, reply);
}

void devicesDelete(const commandRun& r) {
  const auto& o = r.o;
  needDevice(o);
  // Deletion needs the exact lowercase identity, which is also echoed back to the service as
  // confirmDeviceId in the body.
  if (!isDigest(o.device)) throw Error("--device requires the full lowercase device identity");
  if (!o.yes) {
    throw Error("device deletion requires --yes; local applications and data will be kept");
  }
  json::Value reply;
  r.send("DELETE", devicePath(r), body{{"confirmDeviceId", raw(o.device)}}, reply);
  writeResult(o, r.out, reply);
}

void devicesFollow(const commandRun& r) {
  const auto& o = r.o;
  needDevice(o);
  const std::string device = devicePath(r);
  std::int64_t revision = o.expectedRevision;
  // A negative --expected-revision, such as its -1 default, means none was given. The device's
  // current train revision is then fetched and sent, so the PUT still carries a condition.
  if (revision < 0) {
    deviceTrainReply current;
    r.client().Request(r.ctx, "GET", device, nullptr, &current);
    revision = current.releaseTrain.revision;
  }
  json::Value reply;
  r.send("PUT",
         device + "/train",
         body{{"expectedRevision", raw(revision)}, {"train", textOrNull(o.train)}},
         reply);
  writeResult(o, r.out, reply);
}

}  // namespace molv::op
