/*
 * Checks that the devwire records encode to and decode from JSON with exact bytes. Each row of
 * kCases names a case, picks a strict or lenient round trip for one record type, and gives the
 * input text. The fourth field holds the expected written text where it differs from the input and
 * is left empty otherwise. The rows pin which members are always written, which are left out when
 * empty, null or missing, and how raw values and byte fields are spelled. The later tests cover
 * encoding alone, base64 bytes and refused input.
 */
#include "devwire/records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/testing/json_round_trip.h"

namespace molv::devwire {
namespace {

using jsontest::LenientRoundTrip;
using jsontest::RoundTripCase;
using jsontest::StrictRoundTrip;

// The size is the largest signed 64-bit value, so this row fails if a size loses digits anywhere
// between decode and encode.
const std::string kObjectA =
    R"({"digest":"sha256:)" + std::string(64, 'a') + R"(","size":9223372036854775807})";
// A size of zero has to come back in the patch and plan rows, whose expected text is their input,
// so an Object writes a zero size rather than dropping it.
const std::string kObjectB = R"({"digest":"sha256:)" + std::string(64, 'b') + R"(","size":0})";
const std::string kAssignment =
    R"({"generation":3,"release":{"id":"rel-1","payload":"e30=","signature":"c2ln"}})";
// 65535 is the largest value a 16-bit port holds.
const std::string kTransport = R"({"version":1,"publicKey":"AAEC","port":65535})";
const std::string kClaims =
    R"({"version":1,"deviceId":"d1","revision":7,"enabled":true,"session":"s1",)"
    R"("developerPublicKey":"AAEC","dataMode":"clone"})";
// Carries the stage, build and deploy members that the "status sparse report" row leaves out, so
// both the full and the sparse shapes of this report are covered.
const std::string kLocalReport =
    R"({"revision":7,"session":"s1","phase":"local","entryReleaseId":"rel-0","error":"",)"
    R"("stage":"apply","buildId":"b1","buildGeneration":2,"deployedAt":1700000000})";
const std::string kReport =
    R"({"generation":4,"releaseId":"local-4","phase":"running","confirmedReleaseId":"rel-1",)"
    R"("error":""})";
// This is the report an empty checkpoint writes. Every member is present even when it is zero or
// empty, unlike the request and response records, which drop empty members.
const std::string kZeroReport =
    R"({"generation":0,"releaseId":"","phase":"","confirmedReleaseId":"","error":""})";
// Built from the constants above, so any change in how one record is written shows up in every
// record that nests it.
const std::string kCheckpoint = R"({"confirmed":)" + kAssignment + R"(,"pending":)" + kAssignment +
                                R"(,"report":)" + kReport + "}";
// Fills every optional member of a status, so this row round-trips the largest nesting in the
// table.
const std::string kStatus = R"({"supported":true,"transport":)" + kTransport + R"(,"report":)" +
                            kLocalReport + R"(,"claims":)" + kClaims + R"(,"entry":)" +
                            kAssignment + R"(,"current":)" + kCheckpoint + "}";
const std::string kManifest =
    R"({"schemaVersion":1,"architecture":"arm64","services":[{"name":"app",)"
    R"("image":"registry.example/app:1","health":"running"}]})";

// The null and missing patch rows both come back as an empty array. The "metadata line breaks" row
// shows that line breaks inside base64 are accepted and that a null byte field is written as "".
// The "response value kept raw" row keeps number spellings and member order but drops whitespace
// and re-escapes the strings. The lenient row drops the unknown "extra" member and writes the
// image map in key order.
const RoundTripCase kCases[] = {
    {"object", StrictRoundTrip<Object>, kObjectA, ""},
    {"patch",
     StrictRoundTrip<Patch>,
     R"({"base":)" + kObjectA + R"(,"patch":)" + kObjectB + "}",
     ""},
    {"plan",
     StrictRoundTrip<Plan>,
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":[{"base":)" + kObjectB + R"(,"patch":)" +
         kObjectA + "}]}",
     ""},
    {"plan patches empty",
     StrictRoundTrip<Plan>,
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":[]})",
     ""},
    {"plan patches null",
     StrictRoundTrip<Plan>,
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":null})",
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":[]})"},
    {"plan patches missing",
     StrictRoundTrip<Plan>,
     R"({"version":1,"full":)" + kObjectA + "}",
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":[]})"},
    {"metadata", StrictRoundTrip<Metadata>, R"({"manifest":"eyJhIjoxfQ==","config":"AP8Q"})", ""},
    {"metadata line breaks",
     StrictRoundTrip<Metadata>,
     R"({"manifest":"eyJh\r\nIjoxfQ==","config":null})",
     R"({"manifest":"eyJhIjoxfQ==","config":""})"},
    {"grant", StrictRoundTrip<Grant>, R"({"payload":"e30=","signature":"c2ln"})", ""},
    {"access",
     StrictRoundTrip<Access>,
     R"({"version":1,"deviceId":")" + std::string(64, 'c') +
         R"(","session":"s1","revision":-9223372036854775808,"subject":"dev@example",)"
         R"("clientPublicKey":"AAEC","issuedAt":1700000000,"expiresAt":1700003600})",
     ""},
    {"access empty",
     StrictRoundTrip<Access>,
     "{}",
     R"({"version":0,"deviceId":"","session":"","revision":0,"subject":"",)"
     R"("clientPublicKey":"","issuedAt":0,"expiresAt":0})"},
    {"transport", StrictRoundTrip<Transport>, kTransport, ""},
    {"request status", StrictRoundTrip<Request>, R"({"version":1,"operation":"status"})", ""},
    {"request probe",
     StrictRoundTrip<Request>,
     R"({"version":1,"operation":"probe","session":"s1","object":)" + kObjectA + "}",
     ""},
    {"request apply",
     StrictRoundTrip<Request>,
     R"({"version":1,"operation":"apply","session":"s1","assignment":)" + kAssignment + "}",
     ""},
    {"request empty members",
     StrictRoundTrip<Request>,
     R"({"version":1,"operation":"base","session":"","object":null,"assignment":null})",
     R"({"version":1,"operation":"base"})"},
    {"response value kept raw",
     StrictRoundTrip<Response>,
     R"({"ok":true,"value":{"b": [1.50, 2E3, 12345678901234567890], "a":"\u00e9<"}})",
     R"({"ok":true,"value":{"b":[1.50,2E3,12345678901234567890],"a":"é\u003c"}})"},
    {"response null value", StrictRoundTrip<Response>, R"({"ok":true,"value":null})", ""},
    {"response error", StrictRoundTrip<Response>, R"({"ok":false,"error":"busy"})", ""},
    {"response empty", StrictRoundTrip<Response>, R"({"ok":false,"error":""})", R"({"ok":false})"},
    {"checkpoint", StrictRoundTrip<Checkpoint>, kCheckpoint, ""},
    {"checkpoint empty", StrictRoundTrip<Checkpoint>, "{}", R"({"report":)" + kZeroReport + "}"},
    {"status", StrictRoundTrip<Status>, kStatus, ""},
    {"status empty", StrictRoundTrip<Status>, "{}", R"({"supported":false})"},
    {"status nulls",
     StrictRoundTrip<Status>,
     R"({"supported":true,"transport":null,"report":null,"claims":null,"entry":null,)"
     R"("current":null})",
     R"({"supported":true})"},
    {"status sparse report",
     StrictRoundTrip<Status>,
     R"({"supported":true,"report":{"revision":0,"session":"","phase":"managed",)"
     R"("entryReleaseId":"","error":""}})",
     ""},
    {"base",
     StrictRoundTrip<Base>,
     R"({"status":)" + kStatus + R"(,"manifest":)" + kManifest +
         R"(,"images":{"app":{"manifest":"eyJhIjoxfQ==","config":"e30="},)"
         R"("db":{"manifest":"","config":""}}})",
     ""},
    {"base empty",
     StrictRoundTrip<Base>,
     "{}",
     R"({"status":{"supported":false},"manifest":{"schemaVersion":0,"architecture":"",)"
     R"("services":[]},"images":{}})"},
    {"base images sorted",
     LenientRoundTrip<Base>,
     R"({"images":{"z":{},"a":{"config":"AA=="}},"extra":1})",
     R"({"status":{"supported":false},"manifest":{"schemaVersion":0,"architecture":"",)"
     R"("services":[]},"images":{"a":{"manifest":"","config":"AA=="},)"
     R"("z":{"manifest":"","config":""}}})"},
};

// Runs every row of kCases through the shared byte-exact round-trip check.
TEST(RecordsTest, RoundTripsAreByteExact) { jsontest::ExpectByteExactRoundTrips(kCases); }

// An encoded request drops a session that was never set, so a status request carries only its
// version and operation.
TEST(RecordsTest, StatusRequestOnSSHHasNoSession) {
  Request r;
  r.Version = 1;
  r.Operation = std::string(kOperationStatus);
  EXPECT_EQ(json::Encode(r), R"({"version":1,"operation":"status"})");
}

// A plan with no patches is written as an empty array, which matches the text decoding gives for
// the null and missing rows.
TEST(RecordsTest, WrittenPlanListsNoPatchesAsEmptyArray) {
  Plan p;
  p.Version = 1;
  p.Full = Object{"sha256:" + std::string(64, 'f'), 12};
  EXPECT_EQ(json::Encode(p),
            R"({"version":1,"full":{"digest":"sha256:)" + std::string(64, 'f') +
                R"(","size":12},"patches":[]})");
}

// The bytes are written in the standard alphabet with padding. The four raw bytes here come out
// using both '/' and '+' and end in "==", and the two-character "{}" comes out as "e30=". Strict
// decoding then gives back the same byte values.
TEST(RecordsTest, BytesAreStandardBase64) {
  Metadata m;
  m.Manifest = Bytes(std::string("\x00\xff\xfe\x3e", 4));
  m.Config = Bytes("{}");
  const std::string text = json::Encode(m);
  EXPECT_EQ(text, R"({"manifest":"AP/+Pg==","config":"e30="})");
  Metadata back;
  json::DecodeStrict(text, back);
  EXPECT_EQ(back.Manifest, m.Manifest);
  EXPECT_EQ(back.Config, m.Config);
}

// Plain Decode still refuses these inputs. '-' is outside the standard alphabet and is reported at
// its own index, 2. Unpadded "AA" is refused at index 0. A number sent to a byte member is refused
// with the member's name in the message.
TEST(RecordsTest, MalformedBytesAreRefused) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"manifest":"AP-+"})", "illegal base64 data at input byte 2"},
      {R"({"manifest":"AA"})", "illegal base64 data at input byte 0"},
      {R"({"config":12})", R"(json: cannot decode number 12 into member "config" of type []uint8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metadata m;
    try {
      json::Decode(c.text, m);
      // Reached only when decoding returned without throwing, which counts as a failure for every
      // row here.
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace molv::devwire
