#include "devwire/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace molv::devwire {
namespace {

template <typename T>
std::string strictRoundTrip(std::string_view text) {
  T value;
  json::DecodeStrict(text, value);
  return json::Encode(value);
}

template <typename T>
std::string lenientRoundTrip(std::string_view text) {
  T value;
  json::Decode(text, value);
  return json::Encode(value);
}

const std::string kObjectA =
    R"({"digest":"sha256:)" + std::string(64, 'a') + R"(","size":9223372036854775807})";
const std::string kObjectB = R"({"digest":"sha256:)" + std::string(64, 'b') + R"(","size":0})";
const std::string kAssignment =
    R"({"generation":3,"release":{"id":"rel-1","payload":"e30=","signature":"c2ln"}})";
const std::string kTransport = R"({"version":1,"publicKey":"AAEC","port":65535})";
const std::string kClaims =
    R"({"version":1,"deviceId":"d1","revision":7,"enabled":true,"session":"s1",)"
    R"("developerPublicKey":"AAEC","dataMode":"clone"})";
const std::string kLocalReport =
    R"({"revision":7,"session":"s1","phase":"local","entryReleaseId":"rel-0","error":"",)"
    R"("stage":"apply","buildId":"b1","buildGeneration":2,"deployedAt":1700000000})";
const std::string kReport =
    R"({"generation":4,"releaseId":"local-4","phase":"running","confirmedReleaseId":"rel-1",)"
    R"("error":""})";
const std::string kZeroReport =
    R"({"generation":0,"releaseId":"","phase":"","confirmedReleaseId":"","error":""})";
const std::string kCheckpoint = R"({"confirmed":)" + kAssignment + R"(,"pending":)" + kAssignment +
                                R"(,"report":)" + kReport + "}";
const std::string kStatus = R"({"supported":true,"transport":)" + kTransport + R"(,"report":)" +
                            kLocalReport + R"(,"claims":)" + kClaims + R"(,"entry":)" +
                            kAssignment + R"(,"current":)" + kCheckpoint + "}";
const std::string kManifest =
    R"({"schemaVersion":1,"architecture":"arm64","services":[{"name":"app",)"
    R"("image":"registry.example/app:1","health":"running"}]})";

struct Case {
  const char* name;
  std::function<std::string(std::string_view)> roundTrip;
  std::string input;
  // Empty when the input is already in its written form.
  std::string want;
};

const Case kCases[] = {
    {"object", strictRoundTrip<Object>, kObjectA, ""},
    {"patch",
     strictRoundTrip<Patch>,
     R"({"base":)" + kObjectA + R"(,"patch":)" + kObjectB + "}",
     ""},
    {"plan",
     strictRoundTrip<Plan>,
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":[{"base":)" + kObjectB + R"(,"patch":)" +
         kObjectA + "}]}",
     ""},
    {"plan patches empty",
     strictRoundTrip<Plan>,
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":[]})",
     ""},
    {"plan patches null",
     strictRoundTrip<Plan>,
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":null})",
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":[]})"},
    {"plan patches missing",
     strictRoundTrip<Plan>,
     R"({"version":1,"full":)" + kObjectA + "}",
     R"({"version":1,"full":)" + kObjectA + R"(,"patches":[]})"},
    {"metadata", strictRoundTrip<Metadata>, R"({"manifest":"eyJhIjoxfQ==","config":"AP8Q"})", ""},
    {"metadata line breaks",
     strictRoundTrip<Metadata>,
     R"({"manifest":"eyJh\r\nIjoxfQ==","config":null})",
     R"({"manifest":"eyJhIjoxfQ==","config":""})"},
    {"grant", strictRoundTrip<Grant>, R"({"payload":"e30=","signature":"c2ln"})", ""},
    {"access",
     strictRoundTrip<Access>,
     R"({"version":1,"deviceId":")" + std::string(64, 'c') +
         R"(","session":"s1","revision":-9223372036854775808,"subject":"dev@example",)"
         R"("clientPublicKey":"AAEC","issuedAt":1700000000,"expiresAt":1700003600})",
     ""},
    {"access empty",
     strictRoundTrip<Access>,
     "{}",
     R"({"version":0,"deviceId":"","session":"","revision":0,"subject":"",)"
     R"("clientPublicKey":"","issuedAt":0,"expiresAt":0})"},
    {"transport", strictRoundTrip<Transport>, kTransport, ""},
    {"request status", strictRoundTrip<Request>, R"({"version":1,"operation":"status"})", ""},
    {"request probe",
     strictRoundTrip<Request>,
     R"({"version":1,"operation":"probe","session":"s1","object":)" + kObjectA + "}",
     ""},
    {"request apply",
     strictRoundTrip<Request>,
     R"({"version":1,"operation":"apply","session":"s1","assignment":)" + kAssignment + "}",
     ""},
    {"request empty members",
     strictRoundTrip<Request>,
     R"({"version":1,"operation":"base","session":"","object":null,"assignment":null})",
     R"({"version":1,"operation":"base"})"},
    {"response value kept raw",
     strictRoundTrip<Response>,
     R"({"ok":true,"value":{"b": [1.50, 2E3, 12345678901234567890], "a":"\u00e9<"}})",
     R"({"ok":true,"value":{"b":[1.50,2E3,12345678901234567890],"a":"é\u003c"}})"},
    {"response null value", strictRoundTrip<Response>, R"({"ok":true,"value":null})", ""},
    {"response error", strictRoundTrip<Response>, R"({"ok":false,"error":"busy"})", ""},
    {"response empty", strictRoundTrip<Response>, R"({"ok":false,"error":""})", R"({"ok":false})"},
    {"checkpoint", strictRoundTrip<Checkpoint>, kCheckpoint, ""},
    {"checkpoint empty", strictRoundTrip<Checkpoint>, "{}", R"({"report":)" + kZeroReport + "}"},
    {"status", strictRoundTrip<Status>, kStatus, ""},
    {"status empty", strictRoundTrip<Status>, "{}", R"({"supported":false})"},
    {"status nulls",
     strictRoundTrip<Status>,
     R"({"supported":true,"transport":null,"report":null,"claims":null,"entry":null,)"
     R"("current":null})",
     R"({"supported":true})"},
    {"status sparse report",
     strictRoundTrip<Status>,
     R"({"supported":true,"report":{"revision":0,"session":"","phase":"managed",)"
     R"("entryReleaseId":"","error":""}})",
     ""},
    {"base",
     strictRoundTrip<Base>,
     R"({"status":)" + kStatus + R"(,"manifest":)" + kManifest +
         R"(,"images":{"app":{"manifest":"eyJhIjoxfQ==","config":"e30="},)"
         R"("db":{"manifest":"","config":""}}})",
     ""},
    {"base empty",
     strictRoundTrip<Base>,
     "{}",
     R"({"status":{"supported":false},"manifest":{"schemaVersion":0,"architecture":"",)"
     R"("services":[]},"images":{}})"},
    {"base images sorted",
     lenientRoundTrip<Base>,
     R"({"images":{"z":{},"a":{"config":"AA=="}},"extra":1})",
     R"({"status":{"supported":false},"manifest":{"schemaVersion":0,"architecture":"",)"
     R"("services":[]},"images":{"a":{"manifest":"","config":"AA=="},)"
     R"("z":{"manifest":"","config":""}}})"},
};

TEST(RecordsTest, RoundTripsAreByteExact) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string& want = c.want.empty() ? c.input : c.want;
    std::string got;
    ASSERT_NO_THROW(got = c.roundTrip(c.input));
    EXPECT_EQ(got, want);
    // The written form is stable.
    EXPECT_EQ(c.roundTrip(want), want);
  }
}

TEST(RecordsTest, StatusRequestOnSSHHasNoSession) {
  Request r;
  r.Version = 1;
  r.Operation = std::string(kOperationStatus);
  EXPECT_EQ(json::Encode(r), R"({"version":1,"operation":"status"})");
}

TEST(RecordsTest, WrittenPlanListsNoPatchesAsEmptyArray) {
  Plan p;
  p.Version = 1;
  p.Full = Object{"sha256:" + std::string(64, 'f'), 12};
  EXPECT_EQ(json::Encode(p),
            R"({"version":1,"full":{"digest":"sha256:)" + std::string(64, 'f') +
                R"(","size":12},"patches":[]})");
}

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
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace molv::devwire
