#include "media/command.h"

#include "core/error.h"
#include "media/card_queries.h"
#include "operator/output.h"

namespace molv::media {

void mediaCommand(const provision::provisionRun& r) {
  const provision::provisionOptions& o = r.o;
  if (o.device.empty() || o.output.empty()) throw Error("--device and --output required");
  if (o.topology == "nvme-direct") {
    throw Error("native direct NVMe writer is not qualified on this host");
  }
  const auto host = SystemStorageHost();
  op::PrivateOutput(o.output, inspectProvisionMedia(r.ctx, *host, o.device));
}

}  // namespace molv::media
