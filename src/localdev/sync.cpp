/*
 * Reads the sync configuration, bounded by kMaxSyncConfigBytes, and decodes it strictly into a
 * SyncConfig.
 */
#include "localdev/sync.h"

#include "core/error.h"
#include "platform/file.h"

namespace molv::localdev {

SyncConfig readSyncConfig(const std::string& path) {
  SyncConfig config;
  try {
    const platform::BoundedRead read = platform::ReadBounded(path, kMaxSyncConfigBytes);
    if (read.OverLimit) throw Error("sync configuration too large");
    json::DecodeStrict(read.Data, config);
  } catch (const Error&) {
    // An Error from the read, the size check or the decoding all becomes this one message.
    throw Error("invalid sync configuration");
  }
  return config;
}

}  // namespace molv::localdev
