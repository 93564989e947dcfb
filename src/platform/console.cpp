/*
 * Holds a console mode's restore function and a cancellable reader of a private handle copy; each
 * Read ties the reader's Cancel to the context for that call only.
 */
#include "platform/console.h"

namespace molv::platform {

ConsoleRestore& ConsoleRestore::operator=(ConsoleRestore&& other) noexcept {
  if (this != &other) {
    Restore();
    restore_ = std::exchange(other.restore_, {});
  }
  return *this;
}

void ConsoleRestore::Restore() {
  // Emptying restore_ before calling it makes later calls, and the destructor, do nothing.
  if (auto restore = std::exchange(restore_, {})) restore();
}

ConsoleInput::ConsoleInput(File copy)
    : copy_(std::move(copy)),
      reader_(std::make_unique<CancellableInput>(copy_.NativeHandle(), copy_.Name(),
                                                 ConsoleText::Characters)) {}

ConsoleInput ConsoleInput::Copy(File::Native handle) {
  return ConsoleInput(DuplicateFile(handle, "shell-input"));
}

std::size_t ConsoleInput::Read(std::span<char> buffer, const Context& ctx) {
  if (!reader_) throw Error("read shell-input: file already closed");
  ctx.Check();
  CancellableInput* reader = reader_.get();
  const auto woken = ctx.OnDone([reader] { reader->Cancel(); });
  try {
    return reader->Read(buffer);
  } catch (const SystemError&) {
    ctx.Check();
    throw;
  }
}

void ConsoleInput::Close() {
  // The reader goes first because it reads through the copy's handle.
  reader_.reset();
  copy_ = File();
}

}  // namespace molv::platform
