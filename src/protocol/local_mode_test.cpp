#include "protocol/local_mode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace molv::protocol {
namespace {

template <typename T>
std::string roundTrip(std::string_view text) {
  T value;
  json::DecodeStrict(text, value);
  return json::Encode(value);
}

struct Case {
  const char* name;
  std::function<std::string(std::string_view)> roundTrip;
  std::string input;
  // Empty when the input is already in its written form.
  std::string want;
};

const Case kCases[] = {
    {"claims",
     roundTrip<LocalModeClaims>,
     R"({"version":1,"deviceId":")" + std::string(64, 'a') +
         R"(","revision":9223372036854775807,"enabled":true,"session":"s1",)"
         R"("developerPublicKey":"AAEC","dataMode":"shared"})",
     ""},
    {"claims omit nothing",
     roundTrip<LocalModeClaims>,
     "{}",
     R"({"version":0,"deviceId":"","revision":0,"enabled":false,"session":"",)"
     R"("developerPublicKey":"","dataMode":""})"},
    {"local report",
     roundTrip<LocalModeReport>,
     R"({"revision":-1,"session":"s1","phase":"error","entryReleaseId":"rel-0","error":"boom",)"
     R"("stage":"pull","buildId":"b7","buildGeneration":3,"deployedAt":1700000000})",
     ""},
    {"local report omits the last four when empty",
     roundTrip<LocalModeReport>,
     R"({"stage":"","buildId":"","buildGeneration":0,"deployedAt":0})",
     R"({"revision":0,"session":"","phase":"","entryReleaseId":"","error":""})"},
    {"local report with only a build generation",
     roundTrip<LocalModeReport>,
     R"({"revision":2,"session":"s","phase":"local","entryReleaseId":"r","error":"",)"
     R"("buildGeneration":5})",
     ""},
    {"report",
     roundTrip<Report>,
     R"({"generation":12,"releaseId":"local-12","phase":"running","confirmedReleaseId":"rel-1",)"
     R"("error":"none"})",
     ""},
    {"report omits nothing",
     roundTrip<Report>,
     "{}",
     R"({"generation":0,"releaseId":"","phase":"","confirmedReleaseId":"","error":""})"},
};

TEST(LocalModeTest, RoundTripsAreByteExact) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string& want = c.want.empty() ? c.input : c.want;
    std::string got;
    ASSERT_NO_THROW(got = c.roundTrip(c.input));
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.roundTrip(want), want);
  }
}

}  // namespace
}  // namespace molv::protocol
