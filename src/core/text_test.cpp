/*
 * Tests the text helpers against tables of inputs and expected results. The tables cover UTF-8
 * validity, sanitizing and cut-sequence detection, display filtering, quoting, durations in both
 * directions and RFC 3339 times in both directions. Failure messages print the input through
 * Quote, so invalid bytes show as escapes. The error tests compare whole messages, so any change
 * to a message in text.cpp must be matched in these tables.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/error.h"

namespace molv::text {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The bytes of U+FFFD that SanitizeUTF8 and DisplayFilter write once for each bad byte.
const std::string kFFFD = "\xEF\xBF\xBD";

// Each invalid case breaks a different rule of DecodeUTF8: an overlong form, a surrogate, a value
// past U+10FFFF, truncation, a lone continuation byte, or a byte that never starts a sequence.
TEST(UTF8Test, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},     // été
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a valid character
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong three-byte form
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xE2\x82", false},             // truncated
      {"\x80", false},                 // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.text), c.valid) << Quote(c.text);
  }
}

TEST(UTF8Test, SanitizeReplacesEachBadByte) {
  EXPECT_EQ(SanitizeUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  // A truncated sequence is two bad bytes, each replaced.
  EXPECT_EQ(SanitizeUTF8("a\xE2\x82z"), "a" + kFFFD + kFFFD + "z");
  // After the lead byte ED only 80..9F may follow, so A0 fails there. A0 and 80 then fail as lone
  // continuation bytes, which gives three replacements.
  EXPECT_EQ(SanitizeUTF8("\xED\xA0\x80"), kFFFD + kFFFD + kFFFD);
  EXPECT_EQ(SanitizeUTF8("\xFF\x80"), kFFFD + kFFFD);
  // Control characters are valid UTF-8 and stay.
  EXPECT_EQ(SanitizeUTF8("a\nb\x7F"), "a\nb\x7F");
}

// Example: "\xF0\x9F\x98" has F0 at index 0 announcing four bytes; 0 + 4 > 3, so nothing is kept.
TEST(UTF8Test, CompletePrefixHoldsBackOnlyACutSequence) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3\xA9", 3},          // é complete
      {"a\xC3", 1},                // é cut after its lead byte
      {"a\xE2\x82", 1},           // € cut
      {"a\xE2\x82\xAC", 4},      // € complete
      {"\xF0\x9F\x98", 0},       // a four-byte sequence cut
      {"\xF0\x9F\x98\x80", 4},  // complete
      {"a\x80\x80\x80\x80", 5}, // stray continuation bytes are not held back
      {"a\xFF", 2},                // nor an invalid byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompleteUTF8Prefix(c.text), c.want) << Quote(c.text);
  }
}

// Bad bytes become U+FFFD, and the newline after them still becomes '?'. U+FFFD itself is valid
// and passes through unchanged.
TEST(DisplayFilterTest, ReplacesControlsAndBadBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"device-01 ready", "device-01 ready"},
      {"line\nbreak\ttab\r", "line?break?tab?"},
      {std::string("nul\0end", 7), "nul?end"},
      {"\x1B[31mred\x1B[0m", "?[31mred?[0m"},
      {"del\x7F", "del?"},
      {"c1\xC2\x80\xC2\x9F", "c1??"},    // U+0080 and U+009F
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // U+00A0 is printable
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"bad\xFF\xFE", "bad" + kFFFD + kFFFD},
      {"\xE2\x82\n", kFFFD + kFFFD + "?"},
      {kFFFD, kFFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayFilter(c.in), c.out) << Quote(c.in);
  }
}

TEST(QuoteTest, EscapesWhatCannotBeShown) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7F"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xC2\x85\xC3\xA9\xFF"), "\"\\u0085\xC3\xA9\\xff\"");
}

// Covers both signs, every unit, mixed units in any order such as "10.5s4m", fractions on large
// units, and the exact int64 limits. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
// it shows that whole numbers stay in integers. "-9223372036854775808ns" passes only because sums
// may reach 2^63 before the sign is applied.
TEST(DurationTest, Parses) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-5m", -5min},
      {"5.0s", 5s},
      {"5.6s", 5s + 600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1s + 4ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // U+00B5
      {"12\xCE\xBCs", 12us},  // U+03BC
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      {"1h30m", 1h + 30min},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10s + 500ms},
      {"-2m3.4s", -(2min + 3s + 400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14s + 425ms},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"168h", 168h},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds{9007199254740993}},
      {"9223372036854775807ns", nanoseconds{std::numeric_limits<std::int64_t>::max()}},
      {"9223372036854775.807us", nanoseconds{std::numeric_limits<std::int64_t>::max()}},
      {"-9223372036854775808ns", nanoseconds{std::numeric_limits<std::int64_t>::min()}},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
}

// Messages are matched exactly. "9223372036854ms775us808ns" passes each part's check, but its
// total is exactly 2^63, which is refused for a positive result. In "3000000h", 3,000,000 times
// 3.6 * 10^12 is past 2^63.
TEST(DurationTest, RefusesBadText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"3", "missing unit in duration \"3\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".", "invalid duration \".\""},
      {"-.", "invalid duration \"-.\""},
      {".s", "invalid duration \".s\""},
      {"+.s", "invalid duration \"+.s\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1hh", "unknown unit \"hh\" in duration \"1hh\""},
      {"1 h", "unknown unit \" h\" in duration \"1 h\""},
      {"1h-5m", "unknown unit \"h-\" in duration \"1h-5m\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    try {
      ParseDuration(c.text);
      // Records the failure and moves on to the next case.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Below one second the largest unit not above the value is used, with a fraction. From one second
// up the form is hours, minutes and seconds. The int64 limits show the widest outputs.
TEST(DurationTest, Formats) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {4min, "4m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h + 2min + 3s, "1h2m3s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {90min, "1h30m0s"},
      {-1ns, "-1ns"},
      {-5min, "-5m0s"},
      {nanoseconds{std::numeric_limits<std::int64_t>::max()}, "2562047h47m16.854775807s"},
      {nanoseconds{std::numeric_limits<std::int64_t>::min()}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

// Formatting and parsing back must give the same count, including the micro sign and negative
// values.
TEST(DurationTest, FormattedTextParsesBack) {
  const nanoseconds cases[] = {1ns, 1100ns, 2200us, 1500ms, 4min, 5h + 6min + 7001ms, -90min};
  for (nanoseconds d : cases) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d);
  }
}

// Seconds in an hour.
constexpr std::int64_t kHour = 3600;

// The whole seconds since the epoch of a parsed Time.
std::int64_t unix(const Time& t) { return t.seconds.time_since_epoch().count(); }

// An offset moves the UTC instant against its sign: +07:00 subtracts 7 * 3600 from the wall-clock
// seconds. The one-digit hour in "5:04:05" lands 10 hours before 15:04:05. Dates before 1970 give
// negative seconds.
TEST(RFC3339Test, Parses) {
  struct Case {
    std::string text;
    std::int64_t unixSeconds;
    std::int64_t nanos;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05+07:00", 1136214245 - 7 * kHour, 0, 7 * kHour},
      {"2006-01-02T15:04:05-07:30", 1136214245 + 7 * kHour + 1800, 0, -(7 * kHour + 1800)},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500000000, 0},
      {"2006-01-02T15:04:05.123456789Z", 1136214245, 123456789, 0},
      {"2006-01-02T15:04:05.1234567891234Z", 1136214245, 123456789, 0},
      {"2006-01-02T15:04:05,25Z", 1136214245, 250000000, 0},
      {"2006-01-02T5:04:05Z", 1136214245 - 10 * kHour, 0, 0},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"2006-01-02T15:04:05+24:00", 1136214245 - 24 * kHour, 0, 24 * kHour},
  };
  for (const auto& c : cases) {
    Time t = ParseRFC3339(c.text);
    EXPECT_EQ(unix(t), c.unixSeconds) << c.text;
    EXPECT_EQ(t.nanos.count(), c.nanos) << c.text;
    EXPECT_EQ(t.offset.count(), c.offset) << c.text;
  }
}

// Every refusal throws the same message with the whole input quoted. The cases cover the layout,
// each field's range, the zone's form and stray text at either end.
TEST(RFC3339Test, RefusesBadText) {
  const std::string cases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",        // no zone
      "2006-01-02 15:04:05Z",       // blank for T
      "2006-01-02t15:04:05Z",       // lower-case t
      "2006-01-02T15:04:05z",       // lower-case z
      "2006-01-02T15:04Z",          // no seconds
      "06-01-02T15:04:05Z",         // short year
      "2006-1-02T15:04:05Z",        // one-digit month
      "2006-01-2T15:04:05Z",        // one-digit day
      "2006-00-02T15:04:05Z",       // month 0
      "2006-13-02T15:04:05Z",       // month 13
      "2006-01-00T15:04:05Z",       // day 0
      "2006-01-32T15:04:05Z",       // day 32
      "2006-02-29T15:04:05Z",       // not a leap year
      "1900-02-29T15:04:05Z",       // century, not a leap year
      "2006-04-31T15:04:05Z",       // April has 30 days
      "2006-01-02T24:00:00Z",       // hour 24
      "2006-01-02T15:60:05Z",       // minute 60
      "2006-01-02T23:59:60Z",       // leap second
      "2006-01-02T15:04:05.Z",      // point without digits
      "2006-01-02T15:04:05+0700",   // offset without colon
      "2006-01-02T15:04:05+07",     // short offset
      "2006-01-02T15:04:05+25:00",  // offset hour
      "2006-01-02T15:04:05+07:61",  // offset minute
      "2006-01-02T15:04:05Z ",      // trailing blank
      "2006-01-02T15:04:05ZZ",
      " 2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05+07:00:00",
  };
  for (const auto& text : cases) {
    try {
      ParseRFC3339(text);
      ADD_FAILURE() << Quote(text) << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), "invalid RFC 3339 time " + Quote(text));
    }
  }
}

// Each formatted text is parsed back to check that the seconds and the offset survive. An offset
// can roll the date: +12:45 turns 15:04:05Z on 2006-01-02 into 03:49:05 on 2006-01-03.
TEST(RFC3339Test, Formats) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  struct Case {
    std::int64_t unixSeconds;
    std::int64_t offset;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1136214245, 0, "2006-01-02T15:04:05Z"},
      {1136214245, -7 * kHour, "2006-01-02T08:04:05-07:00"},
      {1136214245, 5 * kHour + 1800, "2006-01-02T20:34:05+05:30"},
      {1136214245, 12 * kHour + 2700, "2006-01-03T03:49:05+12:45"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {1709251199, 0, "2024-02-29T23:59:59Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    // The offsets here are whole minutes, because the output carries only hours and minutes.
    std::string got = FormatRFC3339(sys_seconds{seconds{c.unixSeconds}}, seconds{c.offset});
    EXPECT_EQ(got, c.want);
    Time back = ParseRFC3339(got);
    EXPECT_EQ(unix(back), c.unixSeconds) << got;
    EXPECT_EQ(back.offset.count(), c.offset) << got;
  }
}

}  // namespace
}  // namespace molv::text
