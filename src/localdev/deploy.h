#pragma once

#include <cstdint>
#include <string_view>

#include "localdev/target.h"
#include "protocol/manifest.h"
#include "protocol/release.h"

// Signed local deployments: a manifest signed with the developer key as a local assignment.
namespace molv::localdev {

// The manifest signed with key as the assignment of generation, checked at once.
protocol::Assignment sign(const Key& key, std::int64_t generation,
                          const protocol::Manifest& manifest);

// The manifest of a local assignment, verified with the developer's 32-byte public key; a
// manifest that still names platforms is refused.
protocol::Manifest localDeclaration(const protocol::Assignment& assignment,
                                    std::string_view publicKey);

}  // namespace molv::localdev
