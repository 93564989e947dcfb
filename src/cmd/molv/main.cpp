// The program's entry: hands the words to the one handler that the command table selects. Every
// failure reaches the user as one line on standard error and exit status 1.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/molv/command.h"
#include "core/displayed_error.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/process_args.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace molv {
namespace {

void run() {
  auto argv = platform::Arguments();
  std::vector<std::string> words(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  Command(words, std::cout, std::cerr);
  // Text a command printed without checking each write, and lost, still fails the run.
  platform::WriteStream(std::cout, "");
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
  molv::platform::IgnoreWriteSignals();
  try {
    molv::run();
  } catch (const std::exception& e) {
    std::cout.flush();
    // Service, device and user texts inside the error reach the terminal filtered, on one line,
    // unless the error filtered them itself around line breaks of its own.
    const auto* shown = dynamic_cast<const molv::DisplayedError*>(&e);
    const std::string text =
        (shown ? shown->Text() : molv::text::DisplayFilter(molv::fullText(e))) + "\n";
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
    return 1;
  }
  return 0;
}
