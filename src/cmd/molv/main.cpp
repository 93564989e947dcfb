// The program's entry: looks only at the first word and hands the words to the one handler it
// selects. Every failure reaches the user as one line on standard error and exit status 1.
#include <exception>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "cmd/molv/direct.h"
#include "core/error.h"
#include "operator/command.h"
#include "operator/command_table.h"
#include "platform/process_args.h"
#include "provision/command.h"

namespace molv {
namespace {

void provisionHandover(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  provision::provisionCommand(words.subspan(1), out, err);
}

void run() {
  op::SetProvisionCommand(provisionHandover);
  auto argv = platform::Arguments();
  std::vector<std::string> words(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  if (op::EntryCommand(words, std::cout, std::cerr)) return;
  if (!words.empty() && words.front().starts_with("-")) return directRequest(words);
  op::Command(words, std::cout, std::cerr);
}

// The whole text of an error, NUL bytes included: what() is a C string, and a service's text may
// hold a NUL.
std::string fullText(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->Text();
  return e.what();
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
    const std::string text = molv::fullText(e) + "\n";
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
    return 1;
  }
  return 0;
}
