/*
 * Table-tests Validate over absent queries, kind, sources, service names, tail and follow, the
 * start-time window and the supervisor-only events. It then checks that each LogQuery encodes to
 * the expected JSON and comes back the same after a strict decode and a second encode.
 */
#include "protocol/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace molv::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kNow = 1'700'000'000;
// Half a second past kNow, so the bounds must come from whole seconds.
const Clock::time_point kNowPoint{seconds(kNow) + milliseconds(500)};
// The oldest start Validate accepts: 1'700'000'000 - 604'800 - 60 = 1'699'395'140.
constexpr std::int64_t kOldest = kNow - 7 * 24 * 60 * 60 - 60;

// Fills the fields in declaration order: Tail, Follow, Since, Event.
LogQuery query(std::int64_t tail, bool follow = false, std::int64_t since = 0,
               std::string event = "") {
  return LogQuery{tail, follow, since, std::move(event)};
}

// Defaults describe a plain logs request for service app with no sources. ok says whether Validate
// must return without throwing.
struct ValidateCase {
  const char* name;
  std::optional<LogQuery> query;
  std::string kind = "logs";
  std::string service = "app";
  std::vector<std::string> sources = {};
  // Cases near the epoch set now to 100 seconds, where the week bound is below zero, so only the
  // Since < 0 check can reject -1.
  Clock::time_point now = kNowPoint;
  bool ok = true;
};

TEST(LogQueryTest, Validate) {
  // Absent queries pass whatever the other arguments are, because Validate returns before looking
  // at them. Tail 1001 and -1 set follow, so only the tail bound can reject them.
  const ValidateCase cases[] = {
      {.name = "absent", .query = std::nullopt},
      {.name = "absent for ssh", .query = std::nullopt, .kind = "ssh"},
      {.name = "absent with sources", .query = std::nullopt, .sources = {"a"}},
      {.name = "absent with a bad service", .query = std::nullopt, .service = "App"},
      {.name = "plain", .query = query(100)},
      {.name = "kind ssh", .query = query(100), .kind = "ssh", .ok = false},
      {.name = "kind empty", .query = query(100), .kind = "", .ok = false},
      {.name = "with sources", .query = query(100), .sources = {"a"}, .ok = false},
      {.name = "service of 32", .query = query(1), .service = "a" + std::string(31, '-')},
      {.name = "service of 33", .query = query(1), .service = std::string(33, 'a'), .ok = false},
      {.name = "service empty", .query = query(1), .service = "", .ok = false},
      {.name = "service upper-case", .query = query(1), .service = "App", .ok = false},
      {.name = "service from a digit", .query = query(1), .service = "1app", .ok = false},
      {.name = "service with a line break", .query = query(1), .service = "app\n", .ok = false},
      {.name = "tail 0 with follow", .query = query(0, true)},
      {.name = "tail 0 without follow", .query = query(0), .ok = false},
      {.name = "tail 1000", .query = query(1000)},
      {.name = "tail 1001", .query = query(1001, true), .ok = false},
      {.name = "tail -1", .query = query(-1, true), .ok = false},
      {.name = "since oldest", .query = query(1, false, kOldest)},
      {.name = "since a second too old", .query = query(1, false, kOldest - 1), .ok = false},
      {.name = "since now", .query = query(1, false, kNow)},
      {.name = "since now+60", .query = query(1, false, kNow + 60)},
      {.name = "since now+61", .query = query(1, false, kNow + 61), .ok = false},
      {.name = "since 1 near the epoch",
       .query = query(1, false, 1),
       .now = Clock::time_point{seconds(100)}},
      {.name = "since -1 near the epoch",
       .query = query(1, false, -1),
       .now = Clock::time_point{seconds(100)},
       .ok = false},
      {.name = "deployment from supervisor",
       .query = query(1, false, 0, "deployment"),
       .service = "supervisor"},
      {.name = "local-mode from supervisor",
       .query = query(0, true, kNow, "local-mode"),
       .service = "supervisor"},
      {.name = "deployment from app", .query = query(1, false, 0, "deployment"), .ok = false},
      {.name = "capitalised event",
       .query = query(1, false, 0, "Deployment"),
       .service = "supervisor",
       .ok = false},
      {.name = "unknown event",
       .query = query(1, false, 0, "boot"),
       .service = "supervisor",
       .ok = false},
      {.name = "event with a space",
       .query = query(1, false, 0, "deployment "),
       .service = "supervisor",
       .ok = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that must fail has to throw Error with exactly this message. An Error thrown for an
    // ok case fails through EXPECT_FALSE.
    try {
      Validate(c.query, c.kind, c.service, c.sources, c.now);
      EXPECT_TRUE(c.ok);
    } catch (const Error& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_STREQ(e.what(), "invalid focused log query");
    }
  }
}

// Since and event are left out when zero or empty, so a negative since of -3 still appears in the
// text.
TEST(LogQueryTest, JSON) {
  const struct {
    LogQuery query;
    const char* text;
  } cases[] = {
      {query(0), R"({"tail":0,"follow":false})"},
      {query(5, true, kNow, "deployment"),
       R"({"tail":5,"follow":true,"since":1700000000,"event":"deployment"})"},
      {query(0, true, -3), R"({"tail":0,"follow":true,"since":-3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::Encode(c.query), c.text);
    // The round trip is judged by encoding back again, so any member the strict decoder drops or
    // changes shows up as different text.
    LogQuery back;
    json::DecodeStrict(c.text, back);
    EXPECT_EQ(json::Encode(back), c.text);
  }
}

}  // namespace
}  // namespace molv::protocol
