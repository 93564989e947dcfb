/*
 * Checks the private output writer through PrivateOutput. It writes one compact JSON line in which
 * a profile's empty and zero fields do not appear, it refuses to overwrite an existing file and
 * keeps that file's contents, and it leaves no file behind when encoding fails.
 */
#include "operator/output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "operator/profile.h"
#include "testing/testing.h"

namespace molv::op {
namespace {

namespace fs = std::filesystem;

TEST(PrivateOutput, LeavesNothingOnFailure) {
  molv::testing::TempDir tmp("molv-output-test");
  const fs::path dir_ = tmp.Path();
  auto out = (dir_ / "out.json").string();
  // The empty project, false session and zero expiry do not appear in the expected text.
  PrivateOutput(out, Profile{"u", "t", "", "k", false, 0});
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"url\":\"u\",\"team\":\"t\",\"token\":\"k\"}\n");
  // An existing file is never overwritten.
  EXPECT_NE(molv::testing::ErrorOf([&] { PrivateOutput(out, Profile{}); }), "(no error)");
  in.close();
  in.open(out);
  std::string again((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(again, text);
  // A value that cannot be encoded leaves no file behind.
  auto bad = (dir_ / "bad.json").string();
  // NaN cannot be encoded as JSON, so encoding fails after the file was created, and the file must
  // be removed.
  EXPECT_NE(
      molv::testing::ErrorOf([&] { PrivateOutput(bad, std::numeric_limits<double>::quiet_NaN()); }),
      "(no error)");
  EXPECT_FALSE(fs::exists(bad));
}

}  // namespace
}  // namespace molv::op
