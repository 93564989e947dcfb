// molv platform list | show
#include "core/error.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"

namespace molv::op {

// Pages through platform releases: withCursor adds the --cursor value to the path, and the reply
// is written out as received.
void platformList(const commandRun& r) {
  json::Value reply;
  r.get(withCursor("/platform-releases", r.o.cursor), reply);
  writeResult(r.o, r.out, reply);
}

void platformShow(const commandRun& r) {
  // The id is checked as a digest before it is put into the request path.
  if (!isDigest(r.o.id)) throw Error("--id requires a platform release digest");
  json::Value reply;
  r.get("/platform-releases/" + r.o.id, reply);
  writeResult(r.o, r.out, reply);
}

}  // namespace molv::op
