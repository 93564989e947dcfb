#pragma once

#include <string_view>

namespace molv::op {

// An identifier pattern that must match the whole text: a trailing line break never matches.
class Pattern {
 public:
  virtual ~Pattern() = default;
  virtual bool Match(std::string_view text) const = 0;
};

// Team, project, profile name, release train and token IDs: ^[a-z][a-z0-9-]{0,47}$
const Pattern& resourceIDPattern();
// 64 lower-case hexadecimal digits: device identities, platform release IDs, SHA-256 values.
const Pattern& digestPattern();
// Board serial numbers in installer status reports: ^[0-9a-f]{8,64}$
const Pattern& boardSerialPattern();

}  // namespace molv::op
