// logs streams a device service's log lines; proxy carries a raw stream to the device, for
// OpenSSH's ProxyCommand.
#include "cmd/molv/support_command.h"

#include <chrono>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/text.h"
#include "operator/profile.h"
#include "platform/cancellable_input.h"
#include "platform/process_args.h"
#include "platform/signals.h"
#include "remoteclient/session.h"

namespace molv {

namespace {

using SystemClock = std::chrono::system_clock;

// The look-back window of seven days, which is the 168h bound named in the duration error.
constexpr auto kLookBack = std::chrono::hours(7 * 24);

// The start of a focused query in Unix seconds: an RFC 3339 time, or a look-back duration.
std::int64_t sinceSeconds(const std::string& since, SystemClock::time_point now) {
  // An empty --since gives 0 as the query's start.
  if (since.empty()) return 0;
  std::optional<text::Time> at;
  // Text that does not parse as RFC 3339 leaves at empty and is tried as a duration instead; the
  // parse error itself is dropped.
  try {
    at = text::ParseRFC3339(since);
  } catch (const Error&) {
  }
  SystemClock::time_point start;
  if (at) {
    // Years far from now do not fit the clock's nanoseconds: a time that is days outside the
    // window is refused before it is converted.
    const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
    // This coarse check allows two look-backs behind and one ahead, which is wider than the exact
    // window checked at the end. A time 20 days back fails here; one 10 days back passes here and
    // fails the final check.
    if (at->seconds < nowSeconds - 2 * kLookBack || at->seconds > nowSeconds + kLookBack) {
      throw Error("--since must be within the past seven days");
    }
    // The whole seconds and the nanosecond part are added, then converted to the system clock's
    // resolution.
    start = SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
        at->seconds.time_since_epoch() + at->nanos));
  } else {
    std::chrono::nanoseconds back{0};
    try {
      back = text::ParseDuration(since);
    } catch (const Error&) {
    }
    // A failed duration parse leaves back at zero and falls to the same refusal as a zero or
    // negative duration; 169h is refused as over the bound.
    if (back <= std::chrono::nanoseconds(0) || back > kLookBack) {
      throw Error("--since requires RFC3339 time or a positive duration up to 168h");
    }
    // For example, 5m gives a start 300 seconds before now.
    start = now - std::chrono::duration_cast<SystemClock::duration>(back);
  }
  // Both paths must land in the range from now minus seven days to now; a future RFC 3339 time
  // passes the coarse check and is refused here.
  if (start < now - kLookBack || start > now) {
    throw Error("--since must be within the past seven days");
  }
  // Rounded down to whole seconds, so a start 12.7 seconds past the epoch gives 12.
  return std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
}

}  // namespace

// Parses the shared options, plus the log options when the word is logs, builds the request, fills
// the client's missing settings from the profile and runs one session on the standard streams.
void supportCommand(std::span<const std::string> words, std::ostream&, std::ostream& err) {
  const std::string& word = words[0];
  const bool logs = word == "logs";
  flags::FlagSet fs(word, err);
  std::string profile, config, origin, org, fleet, device, service, since, event;
  std::int64_t duration = 0, maxBytes = 0, tail = 0;
  bool follow = false;
  fs.String(&profile, "profile", "", "Saved management profile");
  fs.String(&config, "config", "", "Private management profile file");
  fs.String(&origin, "url", platform::Getenv("MOLVEX_URL").value_or(""), "Coordinator origin");
  fs.String(&org, "org", "", "Organization");
  fs.String(&fleet, "fleet", "", "Fleet");
  fs.String(&device, "device", "", "Device identity");
  fs.Int64(&duration, "duration", 300, "Session lifetime in seconds, 5–900");
  fs.Int64(&maxBytes, "max-bytes", 8388608, "Total session byte allowance");
  if (logs) {
    fs.String(&service, "service", "supervisor", "Confirmed service or supervisor");
    fs.String(&since,
              "since",
              "",
              "Start at RFC3339 time or look back by a duration such as 5m (up to 7 days)");
    fs.Int64(&tail, "tail", 100, "At most this many initial lines (0–1000; 0 requires --follow)");
    fs.Bool(&follow, "follow", false, "Follow new lines after the initial snapshot");
    fs.String(&event, "event", "", "Filter on device: deployment or local-mode (supervisor only)");
  }
  fs.Parse(words.subspan(1));
  // Any positional word left after the options is refused.
  if (!fs.Args().empty()) throw Error("unexpected support arguments");

  // The request starts as the ssh kind with the session duration and byte allowance; proxy keeps
  // that kind.
  remoteclient::Request request{"ssh", {}, {}, {}, {}, {}, duration, maxBytes};
  if (logs) {
    request.Kind = "logs";
    request.Service = service;
    // A log query is attached only when a log option was given explicitly; otherwise LogQuery
    // stays as the request was built.
    if (fs.IsSet("tail") || fs.IsSet("follow") || fs.IsSet("since") || fs.IsSet("event")) {
      const auto now = SystemClock::now();
      protocol::LogQuery query{tail, follow, sinceSeconds(since, now), event};
      request.LogQuery = query;
      // The same now serves --since and validation, so their window checks agree.
      protocol::Validate(request.LogQuery, request.Kind, request.Service, {}, now);
    }
  }

  remoteclient::Client client{
      origin, platform::Getenv("MOLVEX_TOKEN").value_or(""), org, fleet, device};
  // Values from the command line and environment win; the resolved profile fills only what is
  // still empty, yet it is resolved on every run.
  const op::Profile resolved = op::Resolve(config, profile);
  if (client.Origin.empty()) client.Origin = resolved.URL;
  if (client.Token.empty()) client.Token = resolved.Token;
  if (client.Org.empty()) client.Org = resolved.Team;
  if (client.Fleet.empty()) client.Fleet = resolved.Project;

  const Context ctx = Context::WithCancel(Context::Background());
  // An interrupt or terminate signal cancels ctx while this scope lives.
  platform::InterruptScope interrupts(ctx, platform::InterruptScope::Signals::InterruptOrTerminate);
  const auto session = client.Open(ctx, request);
  // The process's own streams: a write the sink stopped taking may outlive the run. Log lines are
  // text for a console to show; a proxy's bytes go out as they came.
  static const auto output = remoteclient::StandardOutput(logs ? platform::ConsoleText::Characters
                                                               : platform::ConsoleText::Bytes);
  // Only proxy reads standard input; logs passes a null input.
  const auto input = logs ? nullptr : remoteclient::StandardInput();
  try {
    session->Run(ctx, input.get(), *output);
  } catch (const Error&) {
    // For logs, an error after ctx was cancelled, as by Ctrl+C, ends the command quietly; any
    // proxy error, or a logs error without cancellation, propagates.
    if (!logs || !ctx.Done()) throw;
  }
}

}  // namespace molv
