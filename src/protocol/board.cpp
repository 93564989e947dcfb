/*
 * Projects a manifest onto one board. From schema version 7 the board name must pass matchBoard,
 * and the platform table is always dropped. When the board has an entry, only its listed services
 * survive, in manifest order. Controls, volumes, splash and graphics memory are then trimmed to
 * match.
 */
#include <set>

#include "core/error.h"
#include "protocol/manifest.h"
#include "protocol/patterns.h"

namespace molv::protocol {

Manifest Manifest::ForBoard(std::string_view board) const {
  if (SchemaVersion <= 6) return *this;
  if (!matchBoard(board))
    throw Error("manifest version 7 requires immutable device board identity");
  Manifest out = *this;
  out.Platforms.reset();
  if (!Platforms) return out;
  auto entry = Platforms->find(std::string(board));
  if (entry == Platforms->end()) return out;

  const std::set<std::string, std::less<>> keep(entry->second.Services.begin(),
                                                entry->second.Services.end());
  out.Services.clear();
  std::set<std::string, std::less<>> usedVolumes;
  bool graphicsOwner = false;
  for (const auto& s : Services) {
    if (!keep.contains(s.Name)) continue;
    Service kept = s;
    if (kept.Controls) {
      std::erase_if(*kept.Controls, [&](const std::string& c) { return !keep.contains(c); });
    }
    if (kept.Mounts) {
      for (const auto& m : *kept.Mounts) usedVolumes.insert(m.Volume);
    }
    graphicsOwner = graphicsOwner || kept.OwnsGraphics;
    out.Services.push_back(std::move(kept));
  }
  if (out.Volumes) {
    std::erase_if(*out.Volumes, [&](const Volume& v) { return !usedVolumes.contains(v.Name); });
  }
  // With no kept service owning graphics, the splash and graphics memory are dropped, because
  // Manifest::Validate requires a graphics owner for both.
  if (!graphicsOwner) {
    out.BootSplash.reset();
    out.GraphicsMemory = GraphicsMemoryProfile();
  }
  return out;
}

}  // namespace molv::protocol
