/*
 * Parses both texts into Value trees and compares them with Value equality, so a parse Error from
 * either text yields false.
 */
#include "core/json_same.h"

#include "core/json.h"

namespace molv::json {

bool sameJSON(std::string_view a, std::string_view b) {
  Value left;
  Value right;
  try {
    left = Parse(a);
    right = Parse(b);
  } catch (const Error&) {
    return false;
  }
  return left == right;
}

}  // namespace molv::json
