#pragma once

#include "provision/command.h"

namespace molv::media {

// molv provision media: saves the identity record of the one admitted card --device names as a
// new private file at --output.
void mediaCommand(const provision::provisionRun& r);

// molv provision flash: writes the verified --image to the card of --media and reads it back;
// the result (or, with --output, the failure too) as a new private file at --output.
void flashCommand(const provision::provisionRun& r);

}  // namespace molv::media
