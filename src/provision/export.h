#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/json.h"

namespace molv::provision {

struct provisionPrepared;

// The exact identity of the NVMe drive an exact-target installer may erase.
struct ProvisionTarget {
  std::string Device;  // the whole namespace: /dev/nvmeXnY
  std::string Model;
  std::string Serial;
  std::int64_t Bytes = 0;

  void validate() const;
};

// Refuses an output (or its receipt) that exists already, and an output folder that does not.
void checkExportDestination(const std::string& output);

// Places the verified artifact source (receipt beside it at source + ".json") at output without
// replacing a different file, then checks the output against its receipt. A ctx that ends stops
// the private copy and the hashes of the output at their next chunk with its error.
provisionPrepared exportPreparedImage(const Context& ctx, const std::string& source,
                                      const std::string& output, const provisionPrepared& receipt);

// Lets a test act between the chunks of the private copy that a volume without hard links gets:
// while a hook is set, the copy calls it before each chunk. Returns the hook it replaces; nullptr
// clears it.
using CopyChunkHook = void (*)();
CopyChunkHook SetCopyChunkHookForTesting(CopyChunkHook hook);

// clang-format off
inline constexpr auto JsonFields(const ProvisionTarget*) {
  return json::Fields(json::Member("device", &ProvisionTarget::Device),
                      json::Member("model", &ProvisionTarget::Model),
                      json::Member("serial", &ProvisionTarget::Serial),
                      json::Member("bytes", &ProvisionTarget::Bytes));
}
// clang-format on

}  // namespace molv::provision
