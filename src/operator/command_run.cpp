/*
 * Writes a command's result to a private file, a compact JSON line, or indented human text, in
 * that order of precedence.
 */
#include "operator/internal/command_run.h"

#include "platform/stream.h"

namespace molv::op {

void writeResult(const commandOptions& o, std::ostream& out, const json::Value& v) {
  if (!o.output.empty()) return PrivateOutput(o.output, v);
  if (o.json) return platform::WriteStream(out, json::Encode(v) + "\n");
  Human(out, v);
}

}  // namespace molv::op
