#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace molv::op {

// The parts of replies that the conditional updates read their expected values from.
struct revisionReply {
  std::int64_t revision = 0;
};
constexpr auto JsonFields(const revisionReply*) {
  return json::Fields(json::Member("revision", &revisionReply::revision));
}
struct deviceTrainReply {
  revisionReply releaseTrain;
};
constexpr auto JsonFields(const deviceTrainReply*) {
  return json::Fields(json::Member("releaseTrain", &deviceTrainReply::releaseTrain));
}
struct assignmentReply {
  std::int64_t generation = 0;
};
constexpr auto JsonFields(const assignmentReply*) {
  return json::Fields(json::Member("generation", &assignmentReply::generation));
}
struct osReply {
  assignmentReply assignment;
};
constexpr auto JsonFields(const osReply*) {
  return json::Fields(json::Member("assignment", &osReply::assignment));
}
struct deviceOSReply {
  osReply os;
};
constexpr auto JsonFields(const deviceOSReply*) {
  return json::Fields(json::Member("os", &deviceOSReply::os));
}
struct projectReply {
  std::string id;
};
constexpr auto JsonFields(const projectReply*) {
  return json::Fields(json::Member("id", &projectReply::id));
}

// A member of a reply held as a generic value, found as the lenient decoder finds members: the
// exact name, else the first in byte order that differs only in ASCII letter case. nullptr when
// there is none or v is not an object.
const json::Value* findMember(const json::Value& v, std::string_view name);

}  // namespace molv::op
