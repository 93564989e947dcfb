#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace molv::provisionapp {

// Reads data as exactly one JSON value into value, refusing members the record does not have;
// a second value or anything else but white space behind it is "trailing preload metadata".
template <typename T>
void strict(std::string_view data, T& value) {
  json::Reader reader(data, json::DecodeOptions{.strict = true});
  reader.Decode(value);
  try {
    reader.Finish();
  } catch (const json::TrailingDataError&) {
    throw Error("trailing preload metadata");
  }
}

}  // namespace molv::provisionapp
