#include "crypto/file_hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "crypto/sha256.h"
#include "testing/testing.h"

namespace molv::crypto {
namespace {

using molv::testing::ErrorOf;

TEST(FileHashTest, WholeFilesAcrossBlockEdges) {
  molv::testing::TempDir tmp;
  constexpr std::size_t kMiB = 1 << 20;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1, 12 * kMiB + 3}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string path = tmp.File("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << data;
    const auto result = fileHash(path);
    EXPECT_EQ(result.Hex, Sha256Hex(data)) << size;
    EXPECT_EQ(result.Bytes, size);
    EXPECT_FALSE(result.Error) << size;
  }
}

TEST(FileHashTest, OnlyRegularFiles) {
  molv::testing::TempDir tmp;
  EXPECT_EQ(ErrorOf([&] { fileHash(tmp.Path().string()); }), "regular image file required");
  EXPECT_EQ(ErrorOf([&] { fileHash("/dev/null"); }), "regular image file required");
  EXPECT_EQ(ErrorOf([&] { fileHash(tmp.File("missing")); }),
            "open " + tmp.File("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace molv::crypto
