/*
 * Runs an interactive shell on a device. It parses the command words, fills the plan from the
 * resolved profile and opens a session over the chosen transport. When both ends are consoles it
 * switches the console to raw mode, then hands input, output and window sizes to the terminal
 * loop. Window-size changes are polled on a separate thread only for a console, and each resource
 * is released by scope when the command returns or throws.
 */
#include "remoteclient/command.h"

#include <thread>

#include "core/error.h"
#include "operator/profile.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "remoteclient/direct.h"
#include "remoteclient/internal/shell.h"
#include "remoteclient/terminal.h"
#include "remoteclient/usb.h"

namespace molv::remoteclient {

namespace {

std::unique_ptr<Session> openShell(const shellPlan& plan, const Context& ctx) {
  const Client client{plan.url, plan.token, plan.team, plan.project, plan.device};
  Request request;
  request.Kind = "terminal";
  request.Target = plan.target();
  request.Service = plan.container;
  request.LifetimeSeconds = plan.duration;
  request.MaxBytes = plan.maxBytes;
  // Any transport other than "usb" and "direct" opens through the relay.
  if (plan.transport == "usb") return OpenUSB(client, ctx, plan.usbInterface, request);
  if (plan.transport == "direct") return OpenDirect(client, ctx, plan.host, request);
  return client.Open(ctx, request);
}

// Runs the window-size poll until it goes out of scope.
class sizePoll {
 public:
  // ctx_ is declared before thread_, so the poll's context exists before the thread that reads it
  // starts.
  sizePoll(const Context& ctx, platform::File::Native output, Size last, SizeChannel& sizes)
      : ctx_(Context::WithCancel(ctx)),
        thread_([this, output, last, &sizes] { pollConsoleSize(ctx_, output, last, sizes); }) {}
  sizePoll(const sizePoll&) = delete;
  sizePoll& operator=(const sizePoll&) = delete;
  // The poll's context is cancelled before the join, so the thread is asked to stop before it is
  // waited for.
  ~sizePoll() {
    ctx_.Cancel();
    thread_.join();
  }

 private:
  Context ctx_;
  std::thread thread_;
};

}  // namespace

void ShellCommand(std::span<const std::string> words, platform::File::Native input,
                  platform::File::Native output, std::ostream& err) {
  std::optional<shellPlan> plan = parseShell(words, err);
  // Help was asked for and the usage is already written, so nothing opens.
  if (!plan) return;
  fillShell(*plan, op::Resolve(plan->config, plan->profile));

  const Context ctx = Context::WithCancel(Context::Background());
  const platform::InterruptScope interrupts(
      ctx, platform::InterruptScope::Signals::InterruptOrTerminate);
  platform::WriteStream(err,
                        "Opening " + plan->target() + " shell via " + plan->transport + "\u2026\n");
  // Declared in the reverse order of their clean-up: the session closes after the console modes
  // are back, and the input copy closes first.
  const std::unique_ptr<Session> session = openShell(*plan, ctx);
  const bool console = platform::IsConsole(input) && platform::IsConsole(output);
  platform::ConsoleRestore inputMode;
  platform::ConsoleRestore outputMode;
  if (console) {
    inputMode = platform::RawConsoleInput(input);
    outputMode = platform::ConsoleOutput(output);
  }
  platform::ConsoleInput copy = platform::ConsoleInput::Copy(input);
  Size first = kDefaultSize;
  if (const auto size = platform::ConsoleWindowSize(output)) first = {size->Cols, size->Rows};
  SizeChannel sizes(first);
  std::optional<sizePoll> poll;
  // Declared last, so it is destroyed first, stopping the poll thread before sizes and the console
  // modes go away.
  if (console) poll.emplace(ctx, output, first, sizes);
  RunTerminal(*session, ctx, copy, fileOutput(), sizes);
}

}  // namespace molv::remoteclient
