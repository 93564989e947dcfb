#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molv::platform {

// main hands its arguments over once, before anything asks for them. Windows ignores them and reads
// the wide command line instead, so every word arrives in UTF-8 whatever the code page.
void SetArguments(int argc, char** argv);

// The words of the process's command line in UTF-8, the program's own name first.
std::vector<std::string> Arguments();

// The variable's value in UTF-8, or nullopt when it is not set (an empty value is set). No variable
// has a name with a NUL byte, so such a name is never set.
std::optional<std::string> Getenv(std::string_view name);

// Puts standard input, output and error into binary mode on Windows, so that bytes pass unchanged;
// nothing to do elsewhere.
void SetupStandardStreams();

}  // namespace molv::platform
