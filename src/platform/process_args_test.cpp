/*
 * Tests that Arguments returns the words handed to SetArguments, an empty word included. Getenv
 * must tell an unset variable from an empty one and must never match a name holding a NUL.
 */
#include "platform/process_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace molv::platform {
namespace {

TEST(ArgumentsTest, GivesBackTheWordsMainHandedOver) {
  std::string words[] = {"molv", "devices", "list", "", "--json"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  SetArguments(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(Arguments(), std::vector<std::string>(std::begin(words), std::end(words)));
}

TEST(GetenvTest, TellsUnsetFromEmpty) {
  ::setenv("MOLV_TEST_SET", "v\xc3\xa4lue", 1);
  ::setenv("MOLV_TEST_EMPTY", "", 1);
  ::unsetenv("MOLV_TEST_UNSET");
  EXPECT_EQ(Getenv("MOLV_TEST_SET"), "v\xc3\xa4lue");
  EXPECT_EQ(Getenv("MOLV_TEST_EMPTY"), "");
  EXPECT_EQ(Getenv("MOLV_TEST_UNSET"), std::nullopt);
}

TEST(GetenvTest, ANameWithANulIsNeverTheShorterName) {
  ::setenv("MOLV_TEST_SET", "v", 1);
  EXPECT_EQ(Getenv(std::string_view("MOLV_TEST_SET\0X", 15)), std::nullopt);
  // A trailing NUL alone still gives nullopt, although the C string would be exactly the name that
  // is set.
  EXPECT_EQ(Getenv(std::string_view("MOLV_TEST_SET\0", 14)), std::nullopt);
}

}  // namespace
}  // namespace molv::platform
