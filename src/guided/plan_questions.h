#pragma once

#include <ostream>

#include "core/context.h"
#include "guided/flow_state.h"
#include "guided/options.h"
#include "guided/questions.h"
#include "provision/profile.h"
#include "provision/receipt.h"

namespace molv::guided {

// Builds a new setup's plan in state.plan from the questions and options: from questions alone,
// from a setup file (setup; its values already in o) or for a prepared image (image; the plan's
// image fields already set). Makes the run's management client unless the plan is for a
// prepared image. Nothing is written; every failure is thrown as it is.
void assembleProvisionPlan(const Context& ctx, provisionFlowOptions& o, const provisionQuestions& q,
                           std::ostream& out, provisionFlowState& state,
                           const provision::ProvisioningProfile* setup,
                           const provision::provisionPrepared* image);

}  // namespace molv::guided
