/*
 * Reports whether standard input is a terminal, using isatty.
 */
#include <unistd.h>

#include "guided/services.h"

namespace molv::guided {

bool provisionTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace molv::guided
