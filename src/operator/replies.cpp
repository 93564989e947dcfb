/*
 * Finds a member of a JSON object by name: the exact name first, else the first member, in
 * iteration order, whose name matches when ASCII case is ignored. Anything that is not an object
 * gives null.
 */
#include "operator/internal/replies.h"

#include <algorithm>

namespace molv::op {

namespace {

// Only A–Z are folded, so other bytes compare exactly.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

}  // namespace

const json::Value* findMember(const json::Value& v, std::string_view name) {
  if (!v.IsObject()) return nullptr;
  if (const json::Value* exact = v.Find(name)) return exact;
  for (const auto& [member, value] : v.GetObject()) {
    if (equalFold(member, name)) return &value;
  }
  return nullptr;
}

}  // namespace molv::op
