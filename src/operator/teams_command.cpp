// molv whoami, molv teams show
#include "operator/command.h"
#include "operator/internal/command_run.h"

namespace molv::op {

void whoamiCommand(const commandRun& r) {
  json::Value reply;
  r.get("/me", reply);
  writeResult(r.o, r.out, reply);
}

void teamsShow(const commandRun& r) {
  json::Value reply;
  r.get("", reply);
  writeResult(r.o, r.out, reply);
}

}  // namespace molv::op
