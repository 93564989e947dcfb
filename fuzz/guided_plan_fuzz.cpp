// A setup's plan.json and a downloaded setup file come from disk, where anything may have been
// written: read them as the guided run does, and check that a plan the check accepts is written
// back as the same plan.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "guided/flow_state.h"

namespace {

constexpr std::string_view kSetupID = "0123456789abcdef";

// One file for the whole run, rewritten for each input.
const std::string& setupFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/molv-guided-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/molvex-provisioning.json";
  }();
  return path;
}

void planText(std::string_view text) {
  molv::guided::provisionFlowPlan plan;
  try {
    molv::json::DecodeStrict(text, plan);
    molv::guided::validateFlowPlan(kSetupID, plan);
  } catch (const molv::Error&) {
    return;
  }
  const std::string written = molv::json::Encode(plan);
  molv::guided::provisionFlowPlan again;
  molv::json::DecodeStrict(written, again);
  molv::guided::validateFlowPlan(kSetupID, again);
  if (molv::json::Encode(again) != written) __builtin_trap();
  (void)molv::guided::provisionPlanSummary(again);
}

void setupText(std::string_view text) {
  {
    std::ofstream out(setupFile(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  molv::provision::ProvisioningProfile profile;
  try {
    molv::guided::readSetupDownload(setupFile(), profile);
  } catch (const molv::Error& e) {
    // The only refusal a regular file of its size can earn.
    const std::string_view why = e.what();
    const bool bounded = text.size() <= 262144;
    if (bounded && why != "invalid provisioning setup file") __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  planText(text);
  setupText(text);
  return 0;
}
