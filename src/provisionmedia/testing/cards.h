#pragma once

// The checks of a runtime artifact as the card or disk it is written to, by the outside tools
// (sgdisk, sfdisk, fdisk, fsck.fat and mtools), for the unit tests of the builders and of the
// preparations that run them. POSIX only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "provisionmedia/fat.h"
#include "provisionmedia/testing/runtime.h"

namespace molv::provisionmedia::internal {

// The bytes a file takes on disk.
inline std::uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// sfdisk's view of a card: its label and one line per partition, the card's path as "card".
inline std::string SfdiskDump(const std::string& card) {
  const ToolRun r = RunTool("sfdisk --dump " + card);
  EXPECT_TRUE(r.Ok) << r.Output;
  std::string out;
  std::istringstream lines(r.Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("device:", 0) == 0 || line.rfind("unit:", 0) == 0 ||
        line.rfind("sector-size:", 0) == 0) {
      continue;
    }
    const auto name = line.find(card);
    if (name != std::string::npos) line.replace(name, card.size(), "card");
    out += line + "\n";
  }
  return out;
}

// sgdisk finds nothing wrong with the card's tables.
inline void ExpectSgdiskClean(const std::string& card) {
  const ToolRun verify = RunTool("sgdisk -v " + card);
  EXPECT_TRUE(verify.Ok) << verify.Output;
  EXPECT_NE(verify.Output.find("No problems found."), std::string::npos) << verify.Output;
}

// fdisk reads the card as a GPT disk of diskBytes.
inline void ExpectFdisk(const std::string& card, std::int64_t diskBytes) {
  const ToolRun r = RunTool("fdisk -l " + card);
  EXPECT_TRUE(r.Ok) << r.Output;
  EXPECT_NE(r.Output.find(std::to_string(diskBytes) + " bytes"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Disklabel type: gpt"), std::string::npos) << r.Output;
}

// The configuration volume at offset of a card and its one file, holding document, as a device
// reads them; volume is a scratch file for fsck.fat.
inline void ExpectVolume(const std::string& card, std::int64_t offset, const std::string& document,
                         const std::string& volume) {
  Extract(card, static_cast<std::uint64_t>(offset), kFATVolumeBytes, volume);
  const ToolRun fsck = RunTool("fsck.fat -n " + volume);
  EXPECT_TRUE(fsck.Ok) << fsck.Output;
  const std::string at = card + "@@" + std::to_string(offset);
  const ToolRun file = RunTool("MTOOLS_SKIP_CHECK=1 mtype -i " + at + " ::MOLVEX.CFG");
  EXPECT_TRUE(file.Ok) << file.Output;
  EXPECT_EQ(file.Output, document);
  const ToolRun listing = RunTool("MTOOLS_SKIP_CHECK=1 mdir -b -i " + at + " ::");
  EXPECT_TRUE(listing.Ok) << listing.Output;
  EXPECT_EQ(listing.Output, "::/MOLVEX.CFG\n");
}

}  // namespace molv::provisionmedia::internal
