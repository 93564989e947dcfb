// The program's entry: looks only at the first word and hands the words to the one handler it
// selects. Every failure reaches the user as one line on standard error and exit status 1.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "build_info.h"
#include "cmd/molv/direct.h"
#include "contracts/hardware.h"
#include "core/error.h"
#include "core/json.h"
#include "operator/command.h"
#include "platform/process_args.h"
#include "platform/stream.h"

namespace molv {
namespace {

[[noreturn]] void unavailable(const std::string& word) {
  throw Error(word + " is not available in this build");
}

void printVersion() {
  platform::WriteStream(std::cout,
                        std::string("molv ") + build::kVersion + " (" + build::kCommit + ")\n");
}

void run() {
  auto argv = platform::Arguments();
  std::vector<std::string> words(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  const std::string first = words.empty() ? std::string() : words.front();

  if (!words.empty() && (first == "ssh" || first == "shell")) unavailable(first);
  if (words.size() == 1 && (first == "version" || first == "--version")) return printVersion();
  if (!words.empty() && first == "dev") unavailable(first);
  if (words.empty()) return op::Command(words, std::cout, std::cerr);
  if (!first.starts_with("-") && first != "logs" && first != "proxy" && first != "hardware") {
    return op::Command(words, std::cout, std::cerr);
  }
  if (first == "logs" || first == "proxy") unavailable(first);
  if (first == "hardware") {
    return platform::WriteStream(std::cout, json::Encode(contracts::Profiles()) + "\n");
  }
  directRequest(words);
}

}  // namespace
}  // namespace molv

int main(int argc, char** argv) {
  molv::platform::SetArguments(argc, argv);
  molv::platform::SetupStandardStreams();
  try {
    molv::run();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fputs(e.what(), stderr);
    std::fputc('\n', stderr);
    return 1;
  }
  return 0;
}
