/*
 * Loads the observer capabilities of prepared installers from private receipts and then watches
 * the LAN for their authenticated status. A receipt is taken from an explicit path, from one
 * setup's folder, or by scanning the work directory newest first. The watch loop broadcasts a
 * challenge with a random nonce to every address for every capability once a second, and renews
 * the nonce every five seconds. It decodes each datagram against the observers and the current
 * nonce. statusWatch keeps each session's last sequence, prints only statuses that move forward,
 * and flags sessions that fall silent. provisionMonitorCommand checks its flags, loads the
 * observers before opening the socket, and runs the watch under a cancellable or timed context.
 */
#include "monitor/monitor.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/error.h"
#include "core/flags.h"
#include "core/text.h"
#include "crypto/random.h"
#include "guided/flow_state.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "privatefile/file.h"

namespace molv::monitor {

namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Loading stops once this many observers are held; with the newest-first scan these are the newest
// valid setups.
constexpr std::size_t kMaxObservers = 16;
constexpr std::size_t kMaxSessions = 64;
// The directory listing is asked for one entry more than this, so that an oversized work directory
// can be told apart from a full one.
constexpr std::size_t kMaxSetupEntries = 256;
// The limit is inclusive: a receipt of exactly 262144 bytes is read, and one of 262145 is refused.
constexpr std::size_t kMaxMonitorReceiptBytes = 262144;
// Counted per kRateWindow over every datagram received, including ones that are dropped later.
constexpr std::size_t kRateLimit = 256;
// Challenges go out every second while a nonce lives five, so one nonce serves five rounds.
// Statuses must answer the nonce in force when they arrive.
constexpr auto kNonceLifetime = seconds(5);
constexpr auto kChallengeInterval = seconds(1);
// A session turns stale only when its silence exceeds this strictly. A status at 0.1 s therefore
// goes stale only after 5.1 s.
constexpr auto kStaleAfter = seconds(5);
constexpr auto kRateWindow = seconds(1);
// Receive blocks at most this long, so that challenge rounds, sweeps and the rate window are still
// served on time when nothing arrives.
constexpr auto kReceiveWait = milliseconds(200);
constexpr auto kIdleWait = milliseconds(20);
constexpr std::string_view kInstallerReceipt = "installer.img.json";

// What the monitor reads of a prepared receipt.
struct monitorReceipt {
  // Only version 1 is accepted; any other value makes the receipt yield no observer.
  std::int64_t SchemaVersion = 0;
  bool Prepared = false;
  std::string ImageSHA256;
  // Left empty by receipts of images that do not broadcast status; such a receipt yields no
  // observer.
  std::optional<provision::provisionObserver> Observer;
};

// clang-format off
inline constexpr auto JsonFields(const monitorReceipt*) {
  return json::Fields(json::Member("schemaVersion", &monitorReceipt::SchemaVersion),
                      json::Member("prepared", &monitorReceipt::Prepared),
                      json::Member("imageSHA256", &monitorReceipt::ImageSHA256),
                      json::Member("observer", &monitorReceipt::Observer));
}
// clang-format on

struct statusEvent {
  std::string Source;
  provisionStatus Status;
};
struct staleEvent {
  std::string Completion;
  std::string Event;
  std::string Session;
};

// clang-format off
inline constexpr auto JsonFields(const statusEvent*) {
  return json::Fields(json::Member("source", &statusEvent::Source),
                      json::Member("status", &statusEvent::Status));
}
inline constexpr auto JsonFields(const staleEvent*) {
  return json::Fields(json::Member("completion", &staleEvent::Completion),
                      json::Member("event", &staleEvent::Event),
                      json::Member("session", &staleEvent::Session));
}
// clang-format on

// The receipts of the setups in workDir, newest first.
std::vector<std::string> scanSetups(const std::string& workDir) {
  // A folder that fails the private-directory check, including one that does not exist, is
  // reported with this single message.
  try {
    privatefile::CheckDir(workDir);
  } catch (const Error&) {
    throw Error("no private prepared setups found; prepare a monitor-capable installer first");
  }
  // Fetches up to 257 names; getting 257 means more than 256 entries, and the scan refuses to pick
  // among them.
  const std::vector<std::string> names = platform::ListDir(workDir, kMaxSetupEntries + 1);
  if (names.size() > kMaxSetupEntries) {
    throw Error("too many cached setups; select --setup ID or --receipt FILE");
  }
  struct candidate {
    std::string path;
    std::optional<std::int64_t> modified;
  };
  std::vector<candidate> found;
  for (const std::string& name : names) {
    // Entries whose names statusHex rejects at 16 characters, such as "notasetup00000000", are not
    // setups.
    if (!provision::statusHex(name, 16)) continue;
    const std::string dir = guided::setupDirectory(workDir, name);
    try {
      // Anything Lstat does not report as a directory, or that cannot be examined, is skipped.
      if (platform::Lstat(dir).Type != platform::FileType::Directory) continue;
    } catch (const Error&) {
      continue;
    }
    candidate c{platform::Join(dir, kInstallerReceipt), std::nullopt};
    try {
      c.modified = platform::Lstat(c.path).ModifiedMillis;
    } catch (const Error&) {
      // Setups without an installer have no receipt; they sort last and are skipped below.
    }
    found.push_back(std::move(c));
  }
  // Receipts with a modification time come first, newest first; those without one come last. The
  // stable sort keeps listing order on ties. For example, times 1000, none and 1019 sort as 1019,
  // 1000, none.
  std::stable_sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    return a.modified.has_value() && *a.modified > *b.modified;
  });
  std::vector<std::string> paths;
  for (candidate& c : found) paths.push_back(std::move(c.path));
  return paths;
}

// The receipt's observer when it is a prepared receipt that carries one.
std::optional<provision::provisionObserver> receiptObserver(const std::string& path) {
  // A receipt that cannot be examined gets the bounds message too, so both failures read alike.
  std::uint64_t size = 0;
  try {
    size = platform::Lstat(path).Size;
  } catch (const Error&) {
    throw Error("prepared receipt exceeds monitor bounds");
  }
  // The size is checked before opening, and the read is bounded again because the file can grow
  // between the two.
  if (size > kMaxMonitorReceiptBytes) throw Error("prepared receipt exceeds monitor bounds");
  // Checked as a private file just before; a special file put there since fails the read.
  platform::File file = platform::OpenRegular(path, platform::Links::Refuse);
  const platform::BoundedRead read = platform::ReadBounded(file, kMaxMonitorReceiptBytes);
  if (read.OverLimit) throw Error("prepared receipt exceeds monitor bounds");
  monitorReceipt receipt;
  try {
    // Undecodable JSON yields no observer rather than an error, so one damaged receipt does not
    // end a scan.
    json::Decode(read.Data, receipt);
  } catch (const Error&) {
    return std::nullopt;
  }
  // Besides the schema and the prepared flag, the image hash must pass statusHex at 64 characters;
  // an uppercase hash fails here.
  if (receipt.SchemaVersion != 1 || !receipt.Prepared ||
      !provision::statusHex(receipt.ImageSHA256, 64)) {
    return std::nullopt;
  }
  return receipt.Observer;
}

// Including the board serial keeps equal session IDs from different boards apart.
std::string sessionKey(const provisionStatus& s) {
  return s.SetupID + "/" + s.BoardSerial + "/" + s.SessionID;
}

std::string statusText(const std::string& source, const provisionStatus& s) {
  std::string state;
  if (s.Phase == "complete") {
    state = "INSTALLATION VERIFIED";
    if (s.PowerOff) state += "; automatic shutdown follows (wait for shutdown before unplugging)";
  } else if (s.Phase == "error") {
    state = "INSTALLATION FAILED; keep powered for diagnosis";
  } else {
    state = s.Phase;
    // Integer division truncates the percentage: 1 of 3 bytes shows 33%, and 68719476735 of
    // 68719476736 shows 99%, never 100% before completion.
    if (s.BytesTotal > 0) {
      state += " " + std::to_string(s.BytesDone * 100 / s.BytesTotal) + "% (" +
               std::to_string(s.BytesDone) + "/" + std::to_string(s.BytesTotal) + " bytes)";
    }
  }
  // Rounds to whole seconds: 59499 ms shows 59s, 59500 ms shows 1m0s, and 3723000 ms shows 1h2m3s.
  const std::string elapsed = text::FormatDuration(seconds((s.ElapsedMs + 500) / 1000));
  return source + " " + s.BoardSerial + " SSD=" + s.TargetSerial + ": " + state + " [" + elapsed +
         " elapsed]";
}

class systemClock : public watchClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  // Waiting through the context lets a cancel or deadline cut the idle short.
  void Idle(const Context& ctx, Clock::duration d) override { ctx.WaitFor(d); }
};

// One session's last accepted status.
struct provisionSeenStatus {
  std::int64_t sequence = 0;
  Clock::time_point lastSeen;
  std::string phase;
  bool stale = false;
};

// Tracks at most kMaxSessions sessions by sessionKey and writes one line per shown status or stale
// notice, in text or JSON.
class statusWatch {
 public:
  statusWatch(std::ostream& out, bool json) : out_(out), json_(json) {}

  // The stale notice for every session that fell silent before it finished.
  void sweep(Clock::time_point now) {
    for (auto& [key, seen] : sessions_) {
      // Sessions whose last status was complete or error are never reported stale, however long
      // they stay silent.
      if (seen.stale || seen.phase == "complete" || seen.phase == "error") continue;
      if (now - seen.lastSeen <= kStaleAfter) continue;
      seen.stale = true;
      print(json_ ? json::Encode(staleEvent{"unknown", "stale", key})
                  : key + ": status stale; completion unknown");
    }
  }

  // Records and prints a status unless it repeats or precedes what the session already showed;
  // returns whether it was shown.
  bool accept(const provisionStatus& s, const udpAddress& source, Clock::time_point now) {
    const std::string key = sessionKey(s);
    const auto known = sessions_.find(key);
    // Sequences must strictly increase: an equal one is a repeat even when its phase differs, and
    // a lower one is dropped.
    if (known != sessions_.end() && known->second.sequence >= s.Sequence) return false;
    // Only a new session evicts, and it evicts the one heard least recently. An evicted session
    // that speaks again is treated as new and shown even with an old sequence.
    if (known == sessions_.end() && sessions_.size() >= kMaxSessions) {
      sessions_.erase(
          std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
          }));
    }
    // Overwriting clears the stale flag, so a session that speaks again can be reported stale
    // again after a later silence.
    sessions_[key] = provisionSeenStatus{s.Sequence, now, s.Phase, false};
    const std::string address = source.Text();
    print(json_ ? json::Encode(statusEvent{address, s}) : statusText(address, s));
    return true;
  }

 private:
  void print(const std::string& line) { platform::WriteStream(out_, line + "\n"); }

  std::ostream& out_;
  bool json_;
  std::map<std::string, provisionSeenStatus> sessions_;
};

}  // namespace

watchClock& systemWatchClock() {
  // One shared instance, built on first use.
  static systemClock clock;
  return clock;
}

observerTable loadProvisionObservers(const std::string& workDir, const std::string& setupID,
                                     const std::string& receipt) {
  std::vector<std::string> candidates;
  // When the caller names a receipt or a setup, a failed privacy check is an error; in a scan the
  // candidate is only skipped.
  const bool chosen = !receipt.empty() || !setupID.empty();
  if (!receipt.empty()) {
    candidates.push_back(receipt);
  } else if (!setupID.empty()) {
    candidates.push_back(
        platform::Join(guided::setupDirectory(workDir, setupID), kInstallerReceipt));
  } else {
    // Candidates that have no receipt come last in the scan and fail CheckFile below, so they are
    // passed over.
    candidates = scanSetups(workDir);
  }
  observerTable observers;
  for (const std::string& path : candidates) {
    try {
      privatefile::CheckFile(path);
    } catch (const Error&) {
      if (chosen) throw Error("private prepared receipt required");
      continue;
    }
    const std::optional<provision::provisionObserver> observer = receiptObserver(path);
    if (!observer) continue;
    // keyID checks the whole capability first, and a broken one ends the loading.
    observers.emplace(observer->keyID(), *observer);
    if (observers.size() >= kMaxObservers) break;
  }
  // Also reached when every candidate was private but carried no usable observer, for example a
  // schema-2 or hash-less receipt.
  if (observers.empty()) {
    throw Error(
        "no prepared installer with LAN monitoring found; run molv provision with an updated OS"
        " image (older installer images do not broadcast status)");
  }
  return observers;
}

void watchProvisionStatus(const Context& ctx, statusSocket& socket, const observerTable& observers,
                          const std::function<std::vector<udpAddress>()>& broadcastAddresses,
                          std::ostream& out, bool json, bool once, watchClock& clock) {
  statusWatch watch(out, json);
  Clock::time_point now = clock.Now();
  // The first nonce is drawn at once, and nextChallenge equals now, so the first round is sent on
  // the first pass.
  std::string nonce = crypto::RandomHex(32);
  Clock::time_point nonceEnd = now + kNonceLifetime;
  Clock::time_point nextChallenge = now;
  Clock::time_point windowStart = now;
  std::size_t counted = 0;
  // One byte more than the largest accepted datagram, so that a longer one can show up as Bytes
  // above the limit.
  std::vector<char> buffer(kMaxDatagramBytes + 1);
  while (!ctx.Done()) {
    now = clock.Now();
    if (now >= nextChallenge) {
      // The nonce is renewed only when a round is due. Statuses that still answer the old nonce
      // fail decoding from then on.
      if (now >= nonceEnd) {
        nonce = crypto::RandomHex(32);
        nonceEnd = now + kNonceLifetime;
      }
      // The addresses are asked for every round, so interfaces that come or go are followed.
      const std::vector<udpAddress> targets = broadcastAddresses();
      for (const auto& [keyID, observer] : observers) {
        const std::string challenge = encodeProvisionPacket(
            observer,
            kChallengeKind,
            provisionChallenge{1, observer.SetupID, observer.FactoryReleaseID, nonce});
        for (const udpAddress& to : targets) {
          try {
            socket.Send(challenge, to);
          } catch (const Error&) {
            // An interface that went away or refuses broadcast must not end the watch.
          }
        }
      }
      // Scheduled from the actual round time, so a late round delays the next rather than bunching
      // them.
      nextChallenge = now + kChallengeInterval;
    }
    watch.sweep(now);
    // Fixed windows: the count resets once a full second has passed since the window began.
    if (now - windowStart >= kRateWindow) {
      counted = 0;
      windowStart = now;
    }
    // Once 256 datagrams are counted, the loop idles in 20 ms steps without reading. Further
    // datagrams stay queued until the window resets.
    if (counted >= kRateLimit) {
      clock.Idle(ctx, kIdleWait);
      continue;
    }
    const std::optional<udpReceived> got =
        socket.Receive(std::span<char>(buffer.data(), buffer.size()), kReceiveWait);
    if (!got) continue;
    ++counted;
    if (got->TooLarge || got->Bytes > kMaxDatagramBytes) continue;
    provisionStatus status;
    try {
      // Decoding authenticates against the observers and must find the current nonce; any failure
      // drops the datagram silently.
      status = decodeProvisionStatus(std::string_view(buffer.data(), got->Bytes), observers, nonce);
    } catch (const Error&) {
      continue;
    }
    // The clock is read again because Receive may have waited since the loop's earlier reading.
    if (!watch.accept(status, got->Source, clock.Now())) continue;
    // Only an accepted status can end a once run, so a repeated final status does not end it.
    if (once && status.Phase == "complete") return;
    if (once && status.Phase == "error") throw Error("installer reported failure");
  }
  // Leaving through a cancel returns normally; only a passed deadline is raised.
  const auto end = ctx.Err();
  if (end && end->Why() == ContextError::Reason::DeadlineExceeded) throw *end;
}

void provisionMonitorCommand(std::span<const std::string> words, std::ostream& out,
                             std::ostream& err) {
  std::string receipt, setup, workDir;
  bool once = false, json = false;
  std::chrono::nanoseconds timeout{0};
  flags::FlagSet set("provision monitor", err);
  set.String(
      &receipt, "receipt", "", "Private prepared .img.json receipt from another workstation");
  set.String(
      &setup, "setup", "", "Monitor one local setup ID; default uses recent prepared setups");
  set.String(&workDir, "work-dir", "", "Private setup directory");
  set.Bool(&once, "once", false, "Exit after the first authenticated completion or failure");
  set.Bool(&json, "json", false, "Stream authenticated public status as JSON lines");
  set.Duration(&timeout, "timeout", {}, "Optional monitoring deadline; otherwise Ctrl+C stops");
  try {
    set.Parse(words);
  } catch (const flags::HelpRequested&) {
    return;
  }
  // All option checks happen before any file is touched, so bad options print nothing and read no
  // receipt.
  if (!set.Args().empty() || timeout.count() < 0 || (!receipt.empty() && !setup.empty()) ||
      (!setup.empty() && !provision::statusHex(setup, 16))) {
    throw Error("invalid provisioning monitor options");
  }
  if (workDir.empty()) {
    workDir = platform::Join(
        platform::Join(platform::Join(platform::UserCacheDir(), "molvex"), "provisioning"),
        "setups");
  }
  // Loaded before the socket is opened, so a workstation without usable receipts never starts
  // listening.
  const observerTable observers = loadProvisionObservers(workDir, setup, receipt);

  // A timeout of zero means no deadline; only a cancel then ends the context.
  const Context ctx = timeout.count() > 0 ? Context::WithTimeout(Context::Background(), timeout)
                                          : Context::WithCancel(Context::Background());
  const platform::InterruptScope interrupt(ctx);
  try {
    udpSocket socket(kStatusPort);
    enableProvisionBroadcast(socket);
    // The notice goes to err, so out carries only status lines, which keeps the JSON stream clean.
    platform::WriteStream(err,
                          "Listening on UDP " + std::to_string(kStatusPort) + " for " +
                              std::to_string(observers.size()) +
                              " paired setup(s). Start this before powering the installer."
                              " Ctrl+C stops.\n"
                              "Only fresh authenticated status is shown. A lost connection"
                              " never indicates completion.\n");
    watchProvisionStatus(
        ctx,
        socket,
        observers,
        [] { return provisionBroadcastAddresses(kStatusPort); },
        out,
        json,
        once);
  } catch (const Error&) {
    // The context is cancelled on the error path before rethrowing, as it is after a normal
    // return.
    ctx.Cancel();
    throw;
  }
  ctx.Cancel();
}

}  // namespace molv::monitor
