/*
 * Runs the provision media and flash commands. Each one checks its required options first. For the
 * nvme-direct topology, media refuses and flash hands off to the direct NVMe writer. Otherwise
 * both build the system storage host and store the result as a private file at --output, and flash
 * prints it instead when --output is empty. When flash fails and --output is set, it saves a
 * failure record there before rethrowing.
 */
#include "media/command.h"

#include "core/error.h"
#include "media/burn.h"
#include "media/card_queries.h"
#include "media/failure.h"
#include "media/nvme.h"
#include "media/write_target.h"
#include "operator/output.h"

namespace molv::media {

void mediaCommand(const provision::provisionRun& r) {
  const provision::provisionOptions& o = r.o;
  // An empty string counts as a missing option, so both must be non-empty before any device is
  // touched.
  if (o.device.empty() || o.output.empty()) throw Error("--device and --output required");
  if (o.topology == "nvme-direct") {
    throw Error("native direct NVMe writer is not qualified on this host");
  }
  const auto host = SystemStorageHost();
  op::PrivateOutput(o.output, inspectProvisionMedia(r.ctx, *host, o.device));
}

void flashCommand(const provision::provisionRun& r) {
  const provision::provisionOptions& o = r.o;
  if (o.image.empty() || o.media.empty() || !o.yes) {
    throw Error("--image, --media and explicit --yes required");
  }
  if (o.topology == "nvme-direct") {
    op::Human(r.out, flashDirectNVMeMedia(r.ctx, o.image, o.media, r.err));
    return;
  }
  const provisionResultContext result(r.ctx, o.output);
  provisionFlashResult flashed;
  try {
    const auto host = SystemStorageHost();
    flashed = flashProvisionMedia(result.Get(), *host, o.image, o.media, r.err);
  } catch (const Error& e) {
    // A failure record is written only when there is a path to write it to; without --output the
    // error just propagates.
    if (!o.output.empty()) {
      try {
        op::PrivateOutput(o.output, provisionFailureRecord(e));
      } catch (const Error&) {
        // The write's own failure is the one to report.
      }
    }
    // The bare rethrow keeps the original flash error, so the caller never sees the failure
    // record's own write error in its place.
    throw;
  }
  // Without --output the result goes to the operator's stream in readable form instead of a
  // private file.
  if (o.output.empty()) {
    op::Human(r.out, flashed);
  } else {
    op::PrivateOutput(o.output, flashed);
  }
}

}  // namespace molv::media
