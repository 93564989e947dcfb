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
#include "provisionmedia/base_testing.h"
#include "provisionmedia/reader.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

std::string run(const std::string& command, int* status = nullptr) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  const int rc = pclose(pipe.release());
  if (status != nullptr) *status = rc;
  return out;
}

TEST(PrepareFullSizeTest, HolesLengthDigestAndOutsideTools) {
  testing::TempDir dir;
  testing::ScopedEnv mtools("MTOOLS_SKIP_CHECK", "1");
  const internal::TestBase spec{.ImageBytes = 10772021248, .DataBytes = 64 << 20};
  const std::string base = dir.File("base.img");
  const Descriptor d = internal::WriteSparseTestBase(base, spec);
  ASSERT_EQ(std::system(("xz -T0 -1 -c " + base + " > " + base + ".xz").c_str()), 0);
  std::filesystem::remove(base);

  const std::string config = R"({"schemaVersion":1,"device":"full-size"})";
  const std::vector<std::uint8_t> doc(config.begin(), config.end());
  const std::string output = dir.File("installer.img");
  const std::string digest = Prepare(Context::Background(), base + ".xz", output, doc, d);

  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), spec.ImageBytes);
  const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  // The data, the volume, and the first and last chunks.
  EXPECT_LE(allocated, spec.DataBytes + kFATVolumeBytes + (8 << 20)) << allocated;

  const std::string dgst = run("openssl dgst -sha256 -r " + output);
  EXPECT_EQ(dgst.substr(0, 64), digest) << dgst;

  int status = -1;
  const std::string verify = run("sgdisk -v " + output, &status);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find("No problems found."), std::string::npos) << verify;
  const std::string dump = run("sfdisk --dump " + output);
  EXPECT_NE(dump.find("start=        2048, size=       32768, "
                      "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                      "uuid=E4B62554-1B32-4D2F-A657-75CA30050011, name=\"molvex-config\""),
            std::string::npos)
      << dump;
  EXPECT_NE(run("file -b " + output).find("ID=0xee"), std::string::npos);

  const std::string at = output + "@@1048576";
  const std::string listing = run("mdir -i " + at + " ::", &status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("MOLVEX   CFG"), std::string::npos) << listing;
  EXPECT_EQ(run("mtype -i " + at + " ::MOLVEX.CFG"), config);

  platform::File image = platform::OpenRead(output);
  FileReaderAt r(image);
  internal::WriteFile(dir.File("volume.img"), ReadExactly(r, 1 << 20, kFATVolumeBytes));
  const std::string fsck = run("fsck.fat -n " + dir.File("volume.img"), &status);
  EXPECT_EQ(status, 0) << fsck;
}

}  // namespace
}  // namespace molv::provisionmedia
