#include "platform/console_text.h"

namespace molv::platform {

// A POSIX terminal takes the UTF-8 itself.
TextOutput::TextOutput(File file) : file_(std::move(file)) {}

void TextOutput::Write(std::string_view text) { file_.Write(text); }

// The terminal is given every byte as it comes, and shows a cut-off character itself.
void TextOutput::Finish() {}

}  // namespace molv::platform
