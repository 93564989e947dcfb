// A full-size base (the length of the catalogue's direct NVMe base) prepared once: holes, length,
// digest, and the finished image read by the outside tools.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/file.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/image.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/testing/base.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

TEST(PrepareFullSizeTest, HolesLengthDigestAndOutsideTools) {
  testing::TempDir dir;
  // Set for the whole test so the mtools commands below (mdir, mtype) skip their sanity checks of
  // the image.
  testing::ScopedEnv mtools("MTOOLS_SKIP_CHECK", "1");
  // The image length is that of the direct NVMe base; 64 << 20 puts 64 MiB of data after the
  // volume, and the rest of the image is zero.
  const internal::TestBase shape{.ImageBytes = 10772021248, .DataBytes = 64 << 20};
  const std::string base = dir.File("base.img");
  const Descriptor d = internal::WriteXZTestBase(base + ".xz", shape, std::string(64, 'a'));

  const std::string config = R"({"schemaVersion":1,"device":"full-size"})";
  const std::vector<std::uint8_t> doc(config.begin(), config.end());
  const std::string output = dir.File("installer.img");
  const std::string digest = Prepare(Context::Background(), base + ".xz", output, doc, d);

  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), shape.ImageBytes);
  // st_blocks counts 512-byte units, so this is the space actually stored, not the apparent length
  // checked above.
  const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  // The data, the volume, and the first and last chunks.
  EXPECT_LE(allocated, shape.DataBytes + kFATVolumeBytes + (8 << 20)) << allocated;

  // With -r openssl prints the hex digest first, so its first 64 characters are the whole SHA-256
  // to compare with Prepare's result.
  const internal::ToolRun dgst = internal::RunTool("openssl dgst -sha256 -r " + output);
  EXPECT_EQ(dgst.Output.substr(0, 64), digest) << dgst.Output;

  const internal::ToolRun verify = internal::RunTool("sgdisk -v " + output);
  EXPECT_TRUE(verify.Ok) << verify.Output;
  EXPECT_NE(verify.Output.find("No problems found."), std::string::npos) << verify.Output;
  const internal::ToolRun dump = internal::RunTool("sfdisk --dump " + output);
  // Sector 2048 × 512 bytes is 1 MiB, the offset the mtools commands and the volume copy below
  // use; 32768 sectors is the partition's length.
  EXPECT_NE(dump.Output.find("start=        2048, size=       32768, "
                             "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                             "uuid=E4B62554-1B32-4D2F-A657-75CA30050011, name=\"molvex-config\""),
            std::string::npos)
      << dump.Output;
  EXPECT_NE(internal::RunTool("file -b " + output).Output.find("ID=0xee"), std::string::npos);

  // mtools reads path@@offset as a volume starting that many bytes into the file.
  const std::string at = output + "@@1048576";
  const internal::ToolRun listing = internal::RunTool("mdir -i " + at + " ::");
  EXPECT_TRUE(listing.Ok) << listing.Output;
  EXPECT_NE(listing.Output.find("MOLVEX   CFG"), std::string::npos) << listing.Output;
  EXPECT_EQ(internal::RunTool("mtype -i " + at + " ::MOLVEX.CFG").Output, config);

  platform::File image = platform::OpenRead(output);
  FileReaderAt r(image);
  // fsck.fat gets the configuration volume alone, copied out from 1 MiB, and -n keeps it from
  // changing anything.
  internal::WriteFile(dir.File("volume.img"), ReadExactly(r, 1 << 20, kFATVolumeBytes));
  const internal::ToolRun fsck = internal::RunTool("fsck.fat -n " + dir.File("volume.img"));
  EXPECT_TRUE(fsck.Ok) << fsck.Output;
}

}  // namespace
}  // namespace molv::provisionmedia
