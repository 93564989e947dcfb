/*
 * Checks how built-in texts decode. Unknown members are skipped, while malformed JSON, a wrong
 * number type or a wrong member shape stops the process. The death tests match the start of
 * standard error, where defect writes the decoder's message. Platforms text must also carry schema
 * version 1 and a platform array.
 */
#include "contracts/embedded.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "contracts/hardware.h"
#include "contracts/pi_runtime.h"

namespace molv::contracts {
namespace {

TEST(HardwareEmbeddedText, UnknownMembersAreIgnored) {
  const auto rows = decodeEmbedded<std::vector<Hardware>>(
      R"([{"board":"b","medium":"sd","note":{"x":[1]},"qualified":true}])");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Board, "b");
  EXPECT_TRUE(rows[0].Qualified);
}

TEST(HardwareEmbeddedTextDeathTest, UndecodableTextStopsTheProgram) {
  const struct {
    const char* text;
    const char* error;  // what standard error begins with
  } cases[] = {
      {"[{", "^invalid JSON: "},
      {R"({"rootBytes":1.5})", "^json: cannot decode number 1.5 into member \"rootBytes\""},
      {R"({"profiles":{}})", "^json: cannot decode object into member \"profiles\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // EXPECT_DEATH runs the call in a child process and matches standard error against the
    // anchored pattern.
    EXPECT_DEATH(decodeEmbedded<PiLayout>(c.text), c.error);
  }
}

TEST(HardwareEmbeddedTextDeathTest, PlatformsNeedSchemaVersionOne) {
  const char* cases[] = {
      R"({"schemaVersion":2,"platforms":[]})",
      R"({"platforms":[{"id":"nanopi-m5"}]})",
      R"({"schemaVersion":1,"platforms":{}})",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The trailing newline in the pattern is the one defect adds after the message; the empty text
    // fails too.
    EXPECT_DEATH(decodePlatforms(text), "^invalid embedded provisioning platforms\n");
  }
}

TEST(HardwareEmbeddedText, PlatformsOfSchemaVersionOne) {
  const auto platforms =
      decodePlatforms(R"({"schemaVersion":1,"extra":0,"platforms":[{"id":"p","label":"P"}]})");
  ASSERT_EQ(platforms.size(), 1u);
  EXPECT_EQ(platforms[0].ID, "p");
  // A platform without burn options decodes with an empty list.
  EXPECT_TRUE(platforms[0].BurnOptions.empty());
}

}  // namespace
}  // namespace molv::contracts
