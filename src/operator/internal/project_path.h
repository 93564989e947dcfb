#pragma once

#include <string>

#include "operator/internal/command_run.h"

namespace molv::op {

// The path of the run's project below the team; the project was checked before dispatch.
inline std::string projectPath(const commandRun& r) { return "/fleets/" + r.profile.Project; }

}  // namespace molv::op
