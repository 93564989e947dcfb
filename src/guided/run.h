#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "guided/services.h"
#include "guided/stages.h"

namespace molv::guided {

// The guided provisioning run: the words after "provision", the line source of the answers, the
// writer of prompts, summaries, results and guidance (out), the writer of usage and progress
// (err), and the services through which everything outside is reached. recordFailure keeps a
// failed write in its setup. Throws the failure that ends the run.
void guidedProvisionCommand(std::span<const std::string> words, std::istream& in, std::ostream& out,
                            std::ostream& err, const provisionFlowServices& services,
                            const flashFailureRecorder& recordFailure);

// molv provision with no subcommand: the guided run on the process's standard input with the
// real services.
void guidedProvisionWords(std::span<const std::string> words, std::ostream& out, std::ostream& err);

}  // namespace molv::guided
