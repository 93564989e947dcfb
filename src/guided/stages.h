#pragma once

#include <exception>
#include <functional>
#include <ostream>
#include <string>

#include "core/context.h"
#include "guided/flow_state.h"
#include "guided/options.h"
#include "provision/receipt.h"

namespace molv::guided {

// Where a setup keeps its files; image is the setup's own image or a prepared image elsewhere.
struct provisionSetupPaths {
  std::string dir;
  std::string profile;
  std::string image;
  std::string target;  // empty without an install target
  std::string media;
  std::string result;
};

// Records a failed write in the setup directory: (setup directory, writer failure, image digest).
using flashFailureRecorder =
    std::function<void(const std::string&, const std::exception&, const std::string&)>;

// The topology a receipt was prepared for: its own, else what its medium implies.
std::string receiptTopology(const provision::provisionPrepared& r);

// The paths of the setup of state.plan in setupDir.
provisionSetupPaths setupPaths(const std::string& setupDir, const provisionFlowPlan& plan);

// The JSON body of the request that has the service issue the plan's provisioning profile.
json::Value provisionProfileRequest(const provisionFlowPlan& plan);

// Carries a confirmed, saved setup from its stage to "complete" and prints the closing guidance
// on out. Failures of the stage actions carry the sentence that names the resume command; a
// failure to save plan.json is thrown as it is.
void runProvisionStages(const Context& ctx, const provisionFlowOptions& o,
                        provisionFlowState& state, const provisionSetupPaths& paths,
                        const flashFailureRecorder& recordFailure, std::ostream& out);

}  // namespace molv::guided
