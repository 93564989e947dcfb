#include <windows.h>

#include "guided/services.h"

namespace molv::guided {

// A console answers GetConsoleMode; a pipe, a file or NUL does not.
bool provisionTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace molv::guided
