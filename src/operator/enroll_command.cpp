// molv enroll create
#include "core/error.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"
#include "operator/internal/project_path.h"
#include "operator/secret_output.h"

namespace molv::op {

// Creates an enrollment batch for the project and writes the reply to the private --output file.
void enrollCreate(const commandRun& r) {
  const auto& o = r.o;
  if (o.output.empty()) throw Error("--output required to save the enrollment token");
  // With --no-expiry the lifetime is JSON null, otherwise --ttl seconds, and train is sent only
  // when it is given.
  body in{{"count", raw(o.count)},
          {"lifetimeSeconds", o.noExpiry ? json::Raw("null") : raw(o.ttl)}};
  if (!o.train.empty()) in.emplace("train", raw(o.train));
  secretOutput file(o.output);
  json::Value reply;
  r.send("POST", projectPath(r) + "/enrollment-batches", in, reply);
  file.Write(reply);
}

}  // namespace molv::op
