// The program's entry: looks only at the first word and hands the words to the one handler it
// selects. Every failure reaches the user as one line on standard error and exit status 1.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/molv/direct.h"
#include "operator/command.h"
#include "platform/process_args.h"

namespace molv {
namespace {

void run() {
  auto argv = platform::Arguments();
  std::vector<std::string> words(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  if (op::EntryCommand(words, std::cout, std::cerr)) return;
  if (!words.empty() && words.front().starts_with("-")) return directRequest(words);
  op::Command(words, std::cout, std::cerr);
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
