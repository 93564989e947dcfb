// The pinned SSH transport: one run of the system ssh per call, the request on its standard input
// and one reply envelope on its standard output.
#include <re2/re2.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "localdev/lan.h"
#include "localdev/target.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "privatefile/file.h"

namespace molv::localdev {

namespace {

constexpr std::size_t kChunkBytes = 64 << 10;
constexpr std::string_view kRemoteCommand = "/usr/libexec/molvex/molvex-host --development-stdio";

bool validHost(const std::string& text) {
  static const RE2 pattern("[a-zA-Z0-9][a-zA-Z0-9._:-]{0,253}");
  return RE2::FullMatch(text, pattern);
}

bool validUser(const std::string& text) {
  static const RE2 pattern("[a-z_][a-z0-9_-]{0,31}");
  return RE2::FullMatch(text, pattern);
}

bool privatePinnedFile(const std::string& path) {
  if (!platform::IsAbsolute(path)) return false;
  try {
    privatefile::CheckFile(path);
  } catch (const Error&) {
    return false;
  }
  return true;
}

// ssh reads option values as its configuration lines: quoted, so that blanks survive.
std::string knownHostsOption(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return "UserKnownHostsFile=" + text::Quote(path);
}

// Joins the writer on every path, so that no thread outlives the call.
class joined {
 public:
  explicit joined(std::thread t) : t_(std::move(t)) {}
  joined(const joined&) = delete;
  joined& operator=(const joined&) = delete;
  ~joined() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// Writes the request line and the payload to the child, then ends its input. A child that stops
// reading ends the writing: its exit status and reply tell what happened. An error of the payload
// itself is handed to the caller, who returns it.
void feed(platform::File input, const std::string& line, const PayloadReader& payload,
          std::exception_ptr& payloadError) {
  const platform::BrokenPipeScope quiet;
  std::string buffer(kChunkBytes, '\0');
  try {
    input.Write(line);
  } catch (const Error&) {
    return;  // the child has closed its input
  }
  if (!payload) return;
  while (true) {
    std::size_t n = 0;
    try {
      n = payload(std::span(buffer.data(), buffer.size()));
    } catch (...) {
      payloadError = std::current_exception();
      return;
    }
    if (n == 0) return;
    try {
      input.Write(std::string_view(buffer.data(), std::min(n, buffer.size())));
    } catch (const Error&) {
      return;  // the child has closed its input
    }
  }
}

// Runs ssh with the request on its standard input; returns its standard output.
std::string runSSH(const Context& ctx, const std::vector<std::string>& args,
                   const std::string& line, const PayloadReader& payload) {
  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ChildPipes pipes;
  platform::Process child = platform::Process::Start(argv, pipes);
  auto killOnDone = ctx.OnDone([&child] { child.Kill(); });
  std::exception_ptr payloadError;
  joined writer(std::thread(
      feed, std::move(pipes.Input), std::cref(line), std::cref(payload), std::ref(payloadError)));

  std::string output;
  bool oversized = false;
  std::string buffer(kChunkBytes, '\0');
  try {
    while (std::size_t n = pipes.Output.Read(std::as_writable_bytes(std::span(buffer)))) {
      if (output.size() + n > kMaxReplyBytes) {
        oversized = true;
        break;
      }
      output.append(buffer.data(), n);
    }
  } catch (const Error&) {
    oversized = true;
  }
  if (oversized) {
    child.Kill();
    writer.join();
    child.Wait();
    throw Error("oversized local response");
  }
  writer.join();
  const int status = child.Wait();
  if (payloadError) std::rethrow_exception(payloadError);
  if (status != 0) {
    // Killed because the run ended: that is the reason to give.
    ctx.Check();
    throw Error("authenticated local transport failed");
  }
  return output;
}

}  // namespace

std::vector<std::string> Target::SSHArgs() const {
  if (Version != 1 || !validHost(Host) || !validHost(HostKeyAlias) || !validUser(User) ||
      Port < 1 || Port > 65535) {
    throw Error("invalid local SSH target");
  }
  if (!privatePinnedFile(KnownHosts) ||
      (!IdentityFile.empty() && !privatePinnedFile(IdentityFile))) {
    throw Error("private pinned SSH file required");
  }
  const std::string null = platform::NullDevice();
  std::vector<std::string> args{"-F",
                                null,
                                "-T",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "StrictHostKeyChecking=yes",
                                "-o",
                                knownHostsOption(KnownHosts),
                                "-o",
                                "GlobalKnownHostsFile=" + null,
                                "-o",
                                "HostKeyAlias=" + HostKeyAlias,
                                "-o",
                                "ForwardAgent=no",
                                "-o",
                                "ClearAllForwardings=yes",
                                "-o",
                                "ConnectTimeout=10",
                                "-p",
                                std::to_string(Port)};
  if (!IdentityFile.empty()) {
    args.insert(args.end(), {"-i", IdentityFile, "-o", "IdentitiesOnly=yes"});
  }
  args.push_back(User + "@" + Host);
  args.emplace_back(kRemoteCommand);
  return args;
}

std::string Target::Call(const Context& ctx, const devwire::Request& request,
                         const PayloadReader& payload) const {
  if (LAN) return LAN->Call(ctx, request, payload);
  const std::vector<std::string> args = SSHArgs();
  const std::string line = requestLine(request, "local request too large");
  return replyValue(runSSH(ctx, args, line, payload));
}

std::string replyValue(std::string_view output) {
  devwire::Response reply;
  try {
    json::DecodeStrict(output, reply);
  } catch (const Error&) {
    throw Error("device rejected local development request");
  }
  // The device's reason stays unshown.
  if (!reply.OK) throw Error("device rejected local development request");
  return reply.Value.Text();
}

}  // namespace molv::localdev
