/*
 * Round-trips LocalModeClaims, LocalModeReport and Report through strict JSON decoding and
 * encoding, then compares the bytes. In each case the third member is the input and the fourth the
 * expected output, left empty when the output is the input itself. The cases show which members
 * are left out when empty and which are always written.
 */
#include "protocol/local_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/testing/json_round_trip.h"

namespace molv::protocol {
namespace {

using jsontest::RoundTripCase;
using jsontest::StrictRoundTrip;

// One claims case uses the largest int64 revision, 9223372036854775807, and one report uses -1, so
// values at the top of the signed range and negative values both survive the trip.
const RoundTripCase kLocalModeCases[] = {
    {"claims",
     StrictRoundTrip<LocalModeClaims>,
     R"({"version":1,"deviceId":")" + std::string(64, 'a') +
         R"(","revision":9223372036854775807,"enabled":true,"session":"s1",)"
         R"("developerPublicKey":"AAEC","dataMode":"shared"})",
     ""},
    {"claims omit nothing",
     StrictRoundTrip<LocalModeClaims>,
     "{}",
     R"({"version":0,"deviceId":"","revision":0,"enabled":false,"session":"",)"
     R"("developerPublicKey":"","dataMode":""})"},
    {"local report",
     StrictRoundTrip<LocalModeReport>,
     R"({"revision":-1,"session":"s1","phase":"error","entryReleaseId":"rel-0","error":"boom",)"
     R"("stage":"pull","buildId":"b7","buildGeneration":3,"deployedAt":1700000000})",
     ""},
    {"local report omits the last four when empty",
     StrictRoundTrip<LocalModeReport>,
     R"({"stage":"","buildId":"","buildGeneration":0,"deployedAt":0})",
     R"({"revision":0,"session":"","phase":"","entryReleaseId":"","error":""})"},
    {"local report with only a build generation",
     StrictRoundTrip<LocalModeReport>,
     R"({"revision":2,"session":"s","phase":"local","entryReleaseId":"r","error":"",)"
     R"("buildGeneration":5})",
     ""},
    {"report",
     StrictRoundTrip<Report>,
     R"({"generation":12,"releaseId":"local-12","phase":"running","confirmedReleaseId":"rel-1",)"
     R"("error":"none"})",
     ""},
    {"report omits nothing",
     StrictRoundTrip<Report>,
     "{}",
     R"({"generation":0,"releaseId":"","phase":"","confirmedReleaseId":"","error":""})"},
};

TEST(LocalModeTest, RoundTripsAreByteExact) {
  jsontest::ExpectByteExactRoundTrips(kLocalModeCases);
}

}  // namespace
}  // namespace molv::protocol
