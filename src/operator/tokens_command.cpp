// molv tokens list | create | revoke
#include "core/error.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"
#include "operator/secret_output.h"
#include "operator/patterns.h"

namespace molv::op {

void tokensList(const commandRun& r) {
  json::Value reply;
  r.get("/tokens", reply);
  writeResult(r.o, r.out, reply);
}

// The output file is created before the POST, so an unusable path fails before a token is minted.
// The guard in secretOutput removes that file again unless the reply is written into it.
void tokensCreate(const commandRun& r) {
  const auto& o = r.o;
  if (o.output.empty()) throw Error("--output required to save the secret once");
  // Members go out in name order. Every comma splits the scopes, so empty scopes send [""].
  body in{{"lifetimeSeconds", raw(o.ttl)},
          {"name", raw(o.name)},
          {"scopes", raw(splitCommas(o.scopes))}};
  secretOutput file(o.output);
  json::Value reply;
  r.send("POST", "/tokens", in, reply);
  file.Write(reply);
}

void tokensRevoke(const commandRun& r) {
  // The id must match the pattern before it is placed in the path.
  if (!resourceIDPattern().Match(r.o.id)) throw Error("--id required");
  json::Value reply;
  r.client().Request(r.ctx, "DELETE", "/tokens/" + r.o.id, nullptr, &reply);
  writeResult(r.o, r.out, reply);
}

}  // namespace molv::op
