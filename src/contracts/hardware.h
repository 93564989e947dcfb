#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace molv::contracts {

// One row of the hardware catalogue: a board on one storage medium.
struct Hardware {
  std::string Board;
  std::string Medium;  // "sd" or "nvme"
  std::string Compatibility;
  std::string Boot;
  bool Qualified = false;

  bool operator==(const Hardware&) const = default;
};

inline constexpr auto JsonFields(const Hardware*) {
  return json::Fields(json::Member("board", &Hardware::Board),
                      json::Member("medium", &Hardware::Medium),
                      json::Member("compatibility", &Hardware::Compatibility),
                      json::Member("boot", &Hardware::Boot),
                      json::Member("qualified", &Hardware::Qualified));
}

// The hardware catalogue, freshly decoded on every call.
std::vector<Hardware> Profiles();

}  // namespace molv::contracts
