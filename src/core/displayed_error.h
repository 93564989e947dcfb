#pragma once

#include "core/error.h"

namespace molv {

// An error whose text goes to the terminal as it is: the outside texts in it have passed the
// display filter already, and its line breaks are the program's own.
class DisplayedError : public Error {
 public:
  using Error::Error;
};

}  // namespace molv
