#pragma once

#include <optional>

#include "core/context.h"
#include "guided/options.h"
#include "guided/questions.h"
#include "guided/services.h"
#include "operator/client.h"
#include "protocol/release.h"

namespace molv::guided {

// The optional Pi hardware sets a new setup enables, from --hardware or by asking, out of the
// project's provisioning manifest; none for boards without hardware sets.
std::optional<protocol::HardwareSelection> chooseProvisionHardware(
    const Context& ctx, const provisionQuestions& q, const op::Client& client,
    const provisionFlowOptions& o, const provisionFlowServices& services);

}  // namespace molv::guided
