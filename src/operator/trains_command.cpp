// molv trains list | pin
#include <cstdint>

#include "core/error.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"
#include "operator/internal/project_path.h"
#include "operator/internal/replies.h"
#include "operator/patterns.h"

namespace molv::op {

void trainsList(const commandRun& r) {
  json::Value reply;
  r.get(projectPath(r) + "/trains", reply);
  writeResult(r.o, r.out, reply);
}

// The train must match the pattern before it is joined into the path.
void trainsPin(const commandRun& r) {
  const auto& o = r.o;
  if (!resourceIDPattern().Match(o.train)) throw Error("--train required");
  const std::string train = projectPath(r) + "/trains/" + o.train;
  // A negative expected revision means the current revision is read first. A 404 on that read
  // gives revision 0.
  std::int64_t revision = o.expectedRevision;
  if (revision < 0) {
    revisionReply current;
    try {
      r.client().Request(r.ctx, "GET", train, nullptr, &current);
      revision = current.revision;
    } catch (const APIError& e) {
      // A train that does not exist yet is created by its first pin.
      if (e.Status() != 404) throw;
      revision = 0;
    }
  }
  json::Value reply;
  // An empty release goes out as releaseId null.
  r.send("PUT",
         train,
         body{{"expectedRevision", raw(revision)}, {"releaseId", textOrNull(o.release)}},
         reply);
  writeResult(o, r.out, reply);
}

}  // namespace molv::op
