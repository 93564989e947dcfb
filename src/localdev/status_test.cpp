/*
 * Feeds printStatus hand-built status replies and checks both the message it throws and exactly
 * what it wrote. reply assembles a full reply from a Receipt, and line builds the expected output
 * for the fixed device and session. The cases are grouped by outcome: printed lines for coherent
 * receipts, then missing acknowledgement, invalid receipts, and replies that do not decode. None
 * of the failing groups may write anything.
 */
#include "localdev/status.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/testing.h"

namespace molv::localdev {
namespace {

const std::string kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSession = "00112233445566778899aabbccddeeff";

// Each field is spliced into the JSON exactly as written. reply adds quotes around the string
// members, while ready, supported and both revisions go in bare, so a case can substitute a quoted
// or fractional value.
struct Receipt {
  std::string ready = "true";
  std::string supported = "true";
  std::string deviceId = kDevice;
  std::string dataMode = "shared";
  std::string session = kSession;
  std::string revision = "7";
  std::string phase = "local";
  std::string reportSession = kSession;
  std::string reportRevision = "7";
};

// Also writes members that printStatus never reads, such as version, enabled, entryReleaseId and
// error, so the reply must decode with them present.
std::string reply(const Receipt& r) {
  return R"({"ready":)" + r.ready + R"(,"development":{"supported":)" + r.supported +
         R"(,"claims":{"version":1,"deviceId":")" + r.deviceId + R"(","revision":)" + r.revision +
         R"(,"enabled":true,"session":")" + r.session + R"(","dataMode":")" + r.dataMode +
         R"("},"report":{"revision":)" + r.reportRevision + R"(,"session":")" + r.reportSession +
         R"(","phase":")" + r.phase + R"(","entryReleaseId":"","error":""}}})";
}

std::string line(const std::string& state, const std::string& phase, const std::string& data,
                 const std::string& via) {
  // "0123456789ab" is the first 12 characters of kDevice, the part printStatus prints.
  return "Device 0123456789ab " + state + " \u00b7 phase=" + phase + " \u00b7 data=" + data +
         " \u00b7 session=" + kSession + " \u00b7 reachable via " + via + "\n";
}

const std::string kNotReady = "wait for the device to acknowledge local mode and finish recovery";
const std::string kReceipt = "invalid local development receipt";
const std::string kNotAcknowledged = "device reached; local development is not acknowledged";

// Every coherent receipt prints its one line; an incoherent one prints nothing.
TEST(PrintStatus, OneLinePerReceipt) {
  // "ready absent" keeps the reply from its development member onward, so ready is missing and
  // reads as false. "fractional revision" fails at decoding, not at the receipt checks, because
  // 7.0 is not read as an integer.
  struct Case {
    std::string name;
    std::string reply;
    bool lan;
    std::string out;
    // A not-ready device gets both a printed line and kNotReady. Every other failing case has an
    // empty out.
    std::string error;  // "(no error)" for a ready device
  } cases[] = {
      {"ready over LAN",
       reply({}),
       true,
       line("ready", "local", "live (shared)", "pinned LAN"),
       "(no error)"},
      {"ready over SSH, clone",
       reply({.dataMode = "clone"}),
       false,
       line("ready", "local", "disposable clone", "pinned SSH"),
       "(no error)"},
      {"blank data",
       reply({.dataMode = "empty"}),
       false,
       line("ready", "local", "disposable blank", "pinned SSH"),
       "(no error)"},
      {"ready but enabling",
       reply({.phase = "enabling"}),
       true,
       line("not ready", "enabling", "live (shared)", "pinned LAN"),
       kNotReady},
      {"local but not ready",
       reply({.ready = "false"}),
       false,
       line("not ready", "local", "live (shared)", "pinned SSH"),
       kNotReady},
      {"managed",
       reply({.phase = "managed"}),
       false,
       line("not ready", "managed", "live (shared)", "pinned SSH"),
       kNotReady},
      {"restoring",
       reply({.phase = "restoring"}),
       false,
       line("not ready", "restoring", "live (shared)", "pinned SSH"),
       kNotReady},
      {"error phase",
       reply({.phase = "error"}),
       false,
       line("not ready", "error", "live (shared)", "pinned SSH"),
       kNotReady},
      {"ready absent",
       R"({"development":)" + reply({}).substr(reply({}).find("{\"supported\"")),
       false,
       line("not ready", "local", "live (shared)", "pinned SSH"),
       kNotReady},
      {"unknown members ignored",
       R"({"x":[1,{}],)" + reply({}).substr(1),
       true,
       line("ready", "local", "live (shared)", "pinned LAN"),
       "(no error)"},

      {"not supported", reply({.supported = "false"}), true, "", kNotAcknowledged},
      {"no development", R"({"ready":true})", true, "", kNotAcknowledged},
      {"null development", R"({"ready":true,"development":null})", true, "", kNotAcknowledged},
      {"no claims",
       R"({"ready":true,"development":{"supported":true,"report":{}}})",
       true,
       "",
       kNotAcknowledged},
      {"no report",
       R"({"ready":true,"development":{"supported":true,"claims":{}}})",
       true,
       "",
       kNotAcknowledged},

      {"unknown data mode", reply({.dataMode = "live"}), true, "", kReceipt},
      {"unknown phase", reply({.phase = "Local"}), true, "", kReceipt},
      {"short session",
       reply({.session = kSession.substr(1), .reportSession = kSession.substr(1)}),
       true,
       "",
       kReceipt},
      {"upper-case device",
       reply({.deviceId = "0123456789ABCDEF" + kDevice.substr(16)}),
       true,
       "",
       kReceipt},
      {"short device", reply({.deviceId = kDevice.substr(2)}), true, "", kReceipt},
      {"sessions differ", reply({.reportSession = "f" + kSession.substr(1)}), true, "", kReceipt},
      {"revisions differ", reply({.reportRevision = "8"}), true, "", kReceipt},
      {"revision zero", reply({.revision = "0", .reportRevision = "0"}), true, "", kReceipt},
      {"negative revision", reply({.revision = "-1", .reportRevision = "-1"}), true, "", kReceipt},

      {"not JSON", "{", true, "", "invalid local development status"},
      {"empty", "", true, "", "invalid local development status"},
      {"an array", "[]", true, "", "invalid local development status"},
      {"ready as text", reply({.ready = R"("yes")"}), true, "", "invalid local development status"},
      {"fractional revision",
       reply({.revision = "7.0"}),
       true,
       "",
       "invalid local development status"},
  };
  for (const auto& c : cases) {
    // A fresh stream for each case, so the output of one case cannot mask a missing line in the
    // next.
    std::ostringstream out;
    EXPECT_EQ(testing::ErrorOf([&] { printStatus(out, c.reply, c.lan); }), c.error) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
  }
}

// With a ready receipt the only step left to fail is the write, and its error text reaches the
// caller unchanged.
TEST(PrintStatus, WriteFailureIsTheError) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_EQ(testing::ErrorOf([&] { printStatus(out, reply({}), true); }),
            "write standard output: write failed");
}

}  // namespace
}  // namespace molv::localdev
