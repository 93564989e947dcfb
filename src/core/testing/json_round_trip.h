#pragma once

// For tests only: byte-exact round trips of records through their JSON tables.

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace molv::jsontest {

template <typename T>
std::string StrictRoundTrip(std::string_view text) {
  T value;
  json::DecodeStrict(text, value);
  return json::Encode(value);
}

template <typename T>
std::string LenientRoundTrip(std::string_view text) {
  T value;
  json::Decode(text, value);
  return json::Encode(value);
}

struct RoundTripCase {
  const char* name;
  std::function<std::string(std::string_view)> roundTrip;
  std::string input;
  // Empty when the input is already in its written form.
  std::string want;
};

// Each input comes back as its written form, and the written form comes back unchanged.
inline void ExpectByteExactRoundTrips(std::span<const RoundTripCase> cases) {
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& want = c.want.empty() ? c.input : c.want;
    std::string got;
    ASSERT_NO_THROW(got = c.roundTrip(c.input));
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.roundTrip(want), want);
  }
}

}  // namespace molv::jsontest
