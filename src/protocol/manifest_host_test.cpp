/*
 * Checks the host-access, host-path and Pi boot validators against tables of small edits. Each
 * edit is paired with the exact message the first failing check must give, or an empty string when
 * the value passes. Many rows add a second fault on purpose, so the table fixes the order of the
 * checks as well as the checks themselves. The environment helper builds maps with a chosen entry
 * count and an exact byte total, so the size limits can be hit to the byte. Every row starts from
 * a default-constructed value, so no state is carried from one row to the next.
 */
#include "protocol/manifest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace molv::protocol {
namespace {

// Turns a thrown Error into its message and a pass into "", so passing and failing rows compare
// against one string column; any other exception type escapes and fails the test.
std::string hostFailure(const HostAccess& h) {
  try {
    h.Validate();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Environment entries E00 to E(count-1) whose names and values add up to total bytes.
std::map<std::string, std::string> environment(int count, std::size_t total) {
  std::map<std::string, std::string> env;
  // Every name is exactly three bytes ("E" plus two digits, zero-padded below 10), so taking 3 per
  // entry leaves the bytes for values; this holds for up to 100 entries. Example: count 32 and
  // total 16384 leave 16288.
  std::size_t left = total - 3 * static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i) {
    std::string name = "E" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // Dividing what is left by the entries still unfilled keeps sizes within one byte of each
    // other, and the sum comes out exact. For count 32 and total 16385, the first 31 values get
    // 509 bytes and the last gets 510, giving 16289 in all.
    std::size_t size = left / static_cast<std::size_t>(count - i);
    env[name] = std::string(size, 'v');
    left -= size;
  }
  return env;
}

struct HostCase {
  const char* name;
  std::function<void(HostAccess&)> change;
  const char* want;
};

// Where a row sets two faults, the expected text belongs to the check that runs first. The
// 65-capability row fails under the same general message as the other count and size limits.
const HostCase kHostCases[] = {
    {"empty", [](HostAccess&) {}, ""},
    {"network bridge", [](HostAccess& h) { h.Network = "bridge"; }, "invalid project host access"},
    {"network host", [](HostAccess& h) { h.Network = "host"; }, ""},
    {"65 capabilities",
     [](HostAccess& h) { h.Capabilities = std::vector<std::string>(65, "bad"); },
     "invalid project host access"},
    {"17 binds",
     [](HostAccess& h) {
       // These 17 binds have relative paths, yet the general error is reported rather than the
       // bind-path one, so the bind count is checked before any bind's paths.
       h.Mounts = std::vector<HostBind>(17, HostBind{"x", "y", false});
     },
     "invalid project host access"},
    {"33 environment entries",
     [](HostAccess& h) {
       // 200 bytes over 33 entries is far below the byte limit, so only the entry count is at
       // fault. The bad capability set next is not reported, which places the count check ahead of
       // the capability check.
       h.Environment = environment(33, 200);
       h.Capabilities = {"bad"};
     },
     "invalid project host access"},
    {"4097 MiB shared memory",
     [](HostAccess& h) {
       // 4096 MiB passes in a later row, so 4097 is the first refused size; again the bad
       // capability is not the fault reported.
       h.SharedMemoryMiB = 4097;
       h.Capabilities = {"bad"};
     },
     "invalid project host access"},
    {"4096 MiB shared memory", [](HostAccess& h) { h.SharedMemoryMiB = 4096; }, ""},
    {"lower-case capability",
     [](HostAccess& h) {
       // NET_ADMIN passes elsewhere, so the lower-case name is the fault. The relative bind source
       // set next loses to it, placing capability checks before bind checks.
       h.Capabilities = {"NET_ADMIN", "sys_time"};
       h.Mounts = {{"x", "/y", false}};
     },
     "invalid or duplicate host capability"},
    {"repeated capability",
     [](HostAccess& h) {
       // A repeated valid name fails with the same message as a malformed one.
       h.Capabilities = {"NET_ADMIN", "NET_ADMIN"};
     },
     "invalid or duplicate host capability"},
    {"relative bind source",
     [](HostAccess& h) {
       // A source with no leading slash breaks the path rule; turning display on as well does not
       // change which error is reported.
       h.Mounts = {{"srv", "/srv", false}};
       h.Display = true;
     },
     "invalid host bind path"},
    {"bind target with colon",
     [](HostAccess& h) {
       // A colon anywhere in a path is refused, as the HostPath rows below also show.
       h.Mounts = {{"/srv", "/srv:rw", false}};
     },
     "invalid host bind path"},
    {"bind target /dev beside display",
     [](HostAccess& h) {
       // With display on, a bind onto /dev overlaps what display access uses.
       h.Display = true;
       h.Mounts = {{"/srv/dev", "/dev", false}};
       // This lower-case environment name is not the error reported, so the overlap check runs
       // before environment checks.
       h.Environment["bad"] = "";
     },
     "overlapping host bind targets"},
    {"bind target /devices beside display",
     [](HostAccess& h) {
       // /devices only shares a text prefix with /dev, and it passes, so overlap is judged by
       // whole path components.
       h.Display = true;
       h.Mounts = {{"/srv/dev", "/devices", false}};
     },
     ""},
    {"nested binds",
     [](HostAccess& h) {
       // /a/b lies inside /a, so the two targets overlap even though their sources differ.
       h.Mounts = {{"/a", "/a", false}, {"/b", "/a/b", true}};
     },
     "overlapping host bind targets"},
    {"every boolean",
     [](HostAccess& h) { h.DBus = h.Udev = h.USB = h.Audio = h.Display = h.Serial = true; },
     ""},
    {"reserved environment name",
     [](HostAccess& h) {
       // The reserved name fails the environment check before the empty health command is looked
       // at; that command alone fails in its own row.
       h.Environment["MOLVEX_DEVICE_ID"] = "x";
       h.HealthCommand = std::vector<std::string>{};
     },
     "invalid host environment"},
    {"lower-case environment name",
     [](HostAccess& h) { h.Environment["path"] = "x"; },
     "invalid host environment"},
    {"environment value with line feed",
     [](HostAccess& h) { h.Environment["A"] = "x\ny"; },
     "invalid host environment"},
    {"environment value with NUL",
     [](HostAccess& h) { h.Environment["A"] = std::string("x\0y", 3); },
     "invalid host environment"},
    {"4097-byte environment value",
     [](HostAccess& h) { h.Environment["A"] = std::string(4097, 'v'); },
     "invalid host environment"},
    {"4096-byte environment value",
     [](HostAccess& h) { h.Environment["A"] = std::string(4096, 'v'); },
     ""},
    {"16384 bytes of environment",
     [](HostAccess& h) { h.Environment = environment(32, 16384); },
     ""},
    {"16385 bytes of environment",
     [](HostAccess& h) { h.Environment = environment(32, 16385); },
     "host environment exceeds limit"},
    {"oversized environment with a bad entry",
     [](HostAccess& h) {
       // 31 entries already reach 16385 bytes, and the lower-case name added next sorts after
       // every "E" name.
       h.Environment = environment(31, 16385);
       // Although the size is already over the limit by the time this entry is reached, the bad
       // name is what gets reported, so the total is compared only after every entry has passed.
       h.Environment["lower"] = "";
     },
     "invalid host environment"},
    {"empty health command",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>{}; },
     "health command requires bounded argv and an absolute container executable"},
    {"17 health arguments",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>(17, "/bin/true"); },
     "health command requires bounded argv and an absolute container executable"},
    {"16 health arguments",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>(16, "/bin/true"); },
     ""},
    {"relative health executable",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>{"bin/true"}; },
     "health command requires bounded argv and an absolute container executable"},
    {"unclean health executable",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>{"/bin//true"}; },
     "health command requires bounded argv and an absolute container executable"},
    {"health executable with space",
     [](HostAccess& h) { h.HealthCommand = std::vector<std::string>{"/bin/tr ue"}; },
     "health command requires bounded argv and an absolute container executable"},
    {"health executable with plus",
     [](HostAccess& h) {
       // A plus sign is accepted in the executable path, unlike the space in the row above.
       h.HealthCommand = std::vector<std::string>{"/usr/bin/g++", "-v"};
     },
     ""},
    {"1025-byte health argument",
     [](HostAccess& h) {
       // A single 1025-byte argument is refused by the per-argument check.
       h.HealthCommand = std::vector<std::string>{"/bin/check", std::string(1025, 'a')};
     },
     "invalid container health argument"},
    {"health argument with carriage return",
     [](HostAccess& h) {
       h.HealthCommand = std::vector<std::string>{"/bin/check", "a\rb"};
     },
     "invalid container health argument"},
    {"4096 bytes of health command",
     [](HostAccess& h) {
       // The total is 10 bytes for the executable, plus 3 × 1024, plus 1014, which makes exactly
       // 4096 and passes.
       h.HealthCommand = std::vector<std::string>{"/bin/check",
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1014, 'a')};
     },
     ""},
    {"4097 bytes of health command",
     [](HostAccess& h) {
       // One more byte than the row above gives 4097, which fails on the whole-command limit.
       h.HealthCommand = std::vector<std::string>{"/bin/check",
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1015, 'a')};
     },
     "container health command exceeds limit"},
    {"oversized health command with a bad entry last",
     [](HostAccess& h) {
       // The command is already 4106 bytes before the final line feed, yet the bad argument is
       // reported, so every argument is checked before the total.
       h.HealthCommand = std::vector<std::string>{"/bin/check",
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  std::string(1024, 'a'),
                                                  "\n"};
     },
     "invalid container health argument"},
};

// Because a pass is written as "", one EXPECT_EQ covers both passing and failing rows.
TEST(HostAccessTest, ValidateGivesTheFirstFailure) {
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    HostAccess h;
    c.change(h);
    EXPECT_EQ(hostFailure(h), c.want);
  }
}

// The rows pin down HostPath. A path must be absolute and at most 512 bytes: "/" plus 511 passes
// and "/" plus 512 fails. It may not end in a slash, double a slash, or have a "." or ".."
// component. It may not contain a comma, colon, CR, LF or NUL. Components that merely start with
// dots, such as "..a", are accepted.
TEST(HostPathTest, Cases) {
  struct {
    std::string path;
    bool want;
  } const cases[] = {
      {"/a", true},
      {"/a/b.c", true},
      {"/..a", true},
      {"/a/..b/c.", true},
      {"", false},
      {"a", false},
      {"/", false},
      {"//", false},
      {"/a/", false},
      {"/a//b", false},
      {"/a/./b", false},
      {"/.", false},
      {"/x/..", false},
      {"/..", false},
      {"/a/../b", false},
      {"/a,b", false},
      {"/a:b", false},
      {"/a\rb", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
      {"/" + std::string(511, 'p'), true},
      {"/" + std::string(512, 'p'), false},
  };
  // The table has no name column, so the path itself is streamed to identify a failing row.
  for (const auto& c : cases) EXPECT_EQ(HostPath(c.path), c.want) << c.path;
}

// Rows build PiBoot in aggregate order: dtparams, then dtoverlays, then the UART flag. A block
// with none of the three fails, while UART alone, dtparams alone or overlays alone pass. A dtparam
// value must be on, off or at most ten digits.
TEST(PiBootTest, ValidateGivesTheFirstFailure) {
  struct {
    const char* name;
    PiBoot boot;
    const char* want;
  } const cases[] = {
      {"uart only", {{}, {}, true}, ""},
      {"nothing", {{}, {}, false}, "invalid Pi boot parameters"},
      {"17 dtparams",
       {std::vector<std::string>(17, "bad"), {}, true},
       "invalid Pi boot parameters"},
      {"17 dtoverlays",
       {{}, std::vector<std::string>(17, "x"), false},
       "invalid Pi boot parameters"},
      {"16 of each",
       {[] {
          // Sixteen distinct entries in each list pass. Seventeen in either list fail on the count
          // before any entry is parsed, as the rows with "bad" entries show.
          std::vector<std::string> v;
          for (int i = 0; i < 16; ++i) v.push_back("p" + std::to_string(i) + "=on");
          return v;
        }(),
        [] {
          std::vector<std::string> v;
          for (int i = 0; i < 16; ++i) v.push_back("o" + std::to_string(i));
          return v;
        }(),
        false},
       ""},
      {"dtparam values", {{"a=on", "b=off", "c=1234567890"}, {}, false}, ""},
      {"11-digit dtparam", {{"a=12345678901"}, {}, false}, "invalid Pi dtparam"},
      {"dtparam without value", {{"audio"}, {"bad overlay"}, false}, "invalid Pi dtparam"},
      {"repeated dtparam name", {{"audio=on", "audio=off"}, {}, false}, "invalid Pi dtparam"},
      {"overlay with parameters", {{}, {"vc4-kms-v3d,cma-256,noaudio=on"}, false}, ""},
      {"overlay with empty value", {{}, {"x,y="}, false}, "invalid Pi dtoverlay"},
      {"repeated overlay name",
       {{}, {"disable-bt", "disable-bt,x=1"}, false},
       "invalid Pi dtoverlay"},
      {"overlay over 512 bytes",
       {{},
        {[] {
          // Appending ",p" to "o" grows the string 1, 3, 5 and so on, so the loop stops at 513
          // bytes, which is refused.
          std::string s = "o";
          while (s.size() <= 512) s += ",p";
          return s;
        }()},
        false},
       "invalid Pi dtoverlay"},
      {"overlay of 511 bytes",
       {{},
        {[] {
          // This loop stops at exactly 511 bytes, which passes.
          std::string s = "o";
          while (s.size() < 511) s += ",p";
          return s;
        }()},
        false},
       ""},
  };
  // got stays empty unless Validate throws an Error, so a pass matches the "" rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      c.boot.Validate();
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace molv::protocol
