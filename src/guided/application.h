#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "contracts/provisioning_platforms.h"
#include "guided/options.h"
#include "guided/questions.h"
#include "guided/services.h"

namespace molv::guided {

// The flow's management request for the application choices: method, path below the team, and a
// reader of the reply (no body).
using applicationRequest =
    std::function<void(std::string_view method, std::string_view path, const replyReader& reply)>;

// Reconciles --application, --delivery, --app-version and --train into a mode of "", "train",
// "version" or "none" and a delivery of "", "preload" or "download".
void normalizeApplicationOptions(provisionFlowOptions& o);

// Asks for (or checks) the application assignment and its delivery and fills the options'
// application fields; the mode ends as "train", "version", "none" or "preload". preloadAllowed
// says whether the chosen OS release and topology can carry a preloaded application.
void selectProvisionApplication(provisionFlowOptions& o, const provisionQuestions& q,
                                const applicationRequest& request, bool preloadAllowed);

// Whether the service refused a profile request because it does not support its application
// assignment.
bool provisionSchemaRejected(const std::exception& e);

// The catalogue's burn option of a platform, and whether there is one.
std::pair<contracts::ProvisioningBurnOption, bool> standardProvisioningOption(
    std::string_view platform, std::string_view option);

}  // namespace molv::guided
