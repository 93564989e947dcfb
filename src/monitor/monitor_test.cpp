/*
 * Drives the watch loop with a fake clock and a scripted fake socket, and checks the broadcast
 * address helpers. Time passes only when the loop receives or idles. fakeNetwork.Receive moves the
 * clock to each scripted arrival, or by the whole wait, and cancels the context once the run's end
 * time is reached. Send decodes every challenge to learn the nonce in force. Arrivals build their
 * datagram only at delivery, so each status can carry that nonce. watchRun bundles one observer,
 * the context, the fake clock and network, and helpers that script statuses and run the watch. One
 * test uses real loopback sockets and a second thread.
 */
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "monitor/internal/socket_system.h"
#include "testing/testing.h"

namespace molv::monitor {
namespace {

using Clock = Context::Clock;
using provision::provisionObserver;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kWatchFactory(64, 'f');
// Every scripted datagram is reported from this address, which is why text lines start with
// 10.0.0.2.
const udpAddress kInstaller{{10, 0, 0, 2}, kStatusPort};

// Time that passes only when the loop waits.
class fakeTime : public watchClock {
 public:
  Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point now = start;
  Clock::time_point Now() override { return now; }
  // Idling simply moves the clock forward, so the rate limit's waits cost no real time.
  void Idle(const Context&, Clock::duration d) override { now += d; }
};

class fakeNetwork;

// One datagram that reaches the monitor at a time after the start; it is made when it arrives.
struct arrival {
  Clock::duration at;
  // Built at delivery, so it can read the nonces sent so far.
  std::function<std::string(const fakeNetwork&)> make;
  bool tooLarge = false;
};

// The installers' side of the network: it reads the challenges the loop sends, hands it the
// datagrams of the script when their time comes, and ends the run at a given time.
class fakeNetwork : public statusSocket {
 public:
  fakeNetwork(const Context& ctx, fakeTime& time, const observerTable& observers)
      : ctx_(ctx), time_(time), observers_(observers) {}

  void Send(std::string_view datagram, const udpAddress& to) override {
    // Recorded before the refusal, so refused sends still appear in sent.
    sent.emplace_back(std::string(datagram), to);
    if (to == refused) throw Error("write udp: network is unreachable");
    provisionChallenge c;
    decodeProvisionPacket(datagram, kChallengeKind, observers_, c);
    // Only a changed nonce is appended, so nonces lists each distinct nonce in order of use.
    if (nonces.empty() || nonces.back() != c.Nonce) nonces.push_back(c.Nonce);
  }

  std::optional<udpReceived> Receive(std::span<char> buffer, milliseconds timeout) override {
    if (failure) throw *failure;
    // Delivers the next scripted datagram if it arrives within this wait; arrivals at the same
    // time are delivered back to back without time passing.
    if (next_ < script.size() && time_.start + script[next_].at <= time_.now + timeout) {
      const arrival& a = script[next_++];
      // The clock jumps forward to the arrival but never moves back for a datagram scheduled
      // earlier.
      time_.now = std::max(time_.now, time_.start + a.at);
      const std::string datagram = a.make(*this);
      // A longer datagram is cut to the buffer and reported by the bytes copied, as a real socket
      // truncates.
      const std::size_t n = std::min(datagram.size(), buffer.size());
      std::copy_n(datagram.begin(), n, buffer.begin());
      deliveredAt.push_back(time_.now - time_.start);
      return udpReceived{n, kInstaller, a.tooLarge};
    }
    time_.now += timeout;
    // With nothing due, the whole wait passes; reaching end cancels the context, which ends the
    // loop normally.
    if (time_.now - time_.start >= end) ctx_.Cancel();
    return std::nullopt;
  }

  // The nonce of the most recent change.
  const std::string& nonce() const { return nonces.back(); }

  std::vector<arrival> script;
  // The default run lasts three seconds of fake time.
  Clock::duration end = seconds(3);
  std::optional<udpAddress> refused;
  std::optional<Error> failure;
  std::vector<std::pair<std::string, udpAddress>> sent;
  std::vector<std::string> nonces;
  std::vector<Clock::duration> deliveredAt;

 private:
  const Context& ctx_;
  fakeTime& time_;
  const observerTable& observers_;
  std::size_t next_ = 0;
};

// Members are built in order, so net receives the already-built ctx, time and observers it refers
// to.
struct watchRun {
  provisionObserver observer = provision::newProvisionObserver(kWatchFactory);
  observerTable observers{{observer.keyID(), observer}};
  Context ctx = Context::WithCancel(Context::Background());
  fakeTime time;
  fakeNetwork net{ctx, time, observers};
  std::vector<udpAddress> broadcast{{{10, 0, 0, 255}, kStatusPort}};

  // Every field but the session, phase and sequence is fixed; the nonce is filled in at arrival.
  provisionStatus status(std::string session, std::string phase, std::int64_t sequence) const {
    return provisionStatus{.SchemaVersion = 1,
                           .SetupID = observer.SetupID,
                           .FactoryReleaseID = kWatchFactory,
                           .SessionID = std::move(session),
                           .Board = "nanopi-m5",
                           .BoardSerial = "0123abcd",
                           .TargetModel = "Fast SSD",
                           .TargetSerial = "S1",
                           .Phase = std::move(phase),
                           .Sequence = sequence,
                           .ElapsedMs = 0,
                           .BytesDone = 0,
                           .BytesTotal = 0,
                           .PowerOff = false,
                           .Nonce = {}};
  }
  // Mirrors the monitor's session key, so tests can spell out stale notices.
  std::string key(const provisionStatus& s) const {
    return observer.SetupID + "/" + s.BoardSerial + "/" + s.SessionID;
  }

  // The status arrives at the time with the nonce then in force.
  void at(Clock::duration when, provisionStatus s) {
    net.script.push_back({when, [this, s](const fakeNetwork& n) {
                            provisionStatus sent = s;
                            sent.Nonce = n.nonce();
                            return encodeProvisionPacket(observer, kStatusKind, sent);
                          }});
  }

  // Runs the watch on the fake network and clock and returns everything it printed.
  std::string run(bool json = false, bool once = false) {
    std::ostringstream out;
    watchProvisionStatus(
        ctx, net, observers, [this] { return broadcast; }, out, json, once, time);
    return out.str();
  }
};

// A 32-character session ID made of one repeated character.
std::string session(char c) { return std::string(32, c); }

TEST(Watch, TextLinesShowTheStateAndTheElapsedTime) {
  watchRun w;
  auto with = [&](char s,
                  std::string phase,
                  std::int64_t elapsed,
                  std::int64_t done,
                  std::int64_t total,
                  bool powerOff) {
    provisionStatus st = w.status(session(s), std::move(phase), 1);
    st.ElapsedMs = elapsed;
    st.BytesDone = done;
    st.BytesTotal = total;
    st.PowerOff = powerOff;
    st.TargetSerial = "SER " + std::string(1, s);
    return st;
  };
  w.at(milliseconds(100), with('1', "writing-root-a", 3723000, 1, 3, false));
  w.at(milliseconds(200), with('2', "partitioning", 240000, 0, 0, false));
  w.at(milliseconds(300), with('3', "complete", 59499, 5, 5, true));
  w.at(milliseconds(400), with('4', "complete", 59500, 0, 0, false));
  w.at(milliseconds(500), with('5', "error", 499, 1, 2, true));
  // 68719476735 of 68719476736 bytes truncates to 99%, and 500 ms rounds up to 1s.
  w.at(milliseconds(600), with('6', "verifying-data", 500, 68719476735, 68719476736, false));
  EXPECT_EQ(w.run(),
            "10.0.0.2 0123abcd SSD=SER 1: writing-root-a 33% (1/3 bytes) [1h2m3s elapsed]\n"
            "10.0.0.2 0123abcd SSD=SER 2: partitioning [4m0s elapsed]\n"
            "10.0.0.2 0123abcd SSD=SER 3: INSTALLATION VERIFIED; automatic shutdown follows (wait"
            " for shutdown before unplugging) [59s elapsed]\n"
            "10.0.0.2 0123abcd SSD=SER 4: INSTALLATION VERIFIED [1m0s elapsed]\n"
            "10.0.0.2 0123abcd SSD=SER 5: INSTALLATION FAILED; keep powered for diagnosis [0s"
            " elapsed]\n"
            "10.0.0.2 0123abcd SSD=SER 6: verifying-data 99% (68719476735/68719476736 bytes) [1s"
            " elapsed]\n");
}

TEST(Watch, JSONLinesCarryTheSourceAndTheWholeRecord) {
  watchRun w;
  provisionStatus s = w.status(session('1'), "partitioning", 9);
  s.TargetModel = "<SSD & co>";
  w.at(milliseconds(100), s);
  w.net.end = seconds(6);
  const std::string out = w.run(true);
  EXPECT_EQ(out,
            "{\"source\":\"10.0.0.2\",\"status\":{\"schemaVersion\":1,\"setupId\":\"" +
                w.observer.SetupID + "\",\"factoryReleaseId\":\"" + kWatchFactory +
                "\",\"sessionId\":\"" + session('1') +
                "\",\"board\":\"nanopi-m5\",\"boardSerial\":\"0123abcd\",\"targetModel\":"
                "\"\\u003cSSD \\u0026 co\\u003e\",\"targetSerial\":\"S1\",\"phase\":"
                "\"partitioning\",\"sequence\":9,\"elapsedMs\":0,\"bytesDone\":0,"
                "\"bytesTotal\":0,\"powerOff\":false,\"nonce\":\"" +
                w.net.nonces.front() +
                "\"}}\n"
                "{\"completion\":\"unknown\",\"event\":\"stale\",\"session\":\"" +
                w.key(s) + "\"}\n");
}

TEST(Watch, RepeatedAndEarlierSequencesAreDropped) {
  watchRun w;
  w.at(milliseconds(100), w.status(session('1'), "partitioning", 5));
  w.at(milliseconds(200), w.status(session('1'), "writing-root-a", 5));
  // Session 1 shows sequence 5 once; the second 5 and then 4 are dropped, and 6 is shown. Session
  // 2 is another key whose line reads the same.
  w.at(milliseconds(300), w.status(session('1'), "validating", 4));
  w.at(milliseconds(400), w.status(session('2'), "validating", 1));
  w.at(milliseconds(500), w.status(session('1'), "writing-root-b", 6));
  EXPECT_EQ(w.run(),
            "10.0.0.2 0123abcd SSD=S1: partitioning [0s elapsed]\n"
            "10.0.0.2 0123abcd SSD=S1: validating [0s elapsed]\n"
            "10.0.0.2 0123abcd SSD=S1: writing-root-b [0s elapsed]\n");
}

TEST(Watch, ASilentSessionTurnsStaleOnceAndAFinishedOneNever) {
  watchRun w;
  const provisionStatus busy = w.status(session('1'), "partitioning", 1);
  w.at(milliseconds(100), busy);
  // The finished sessions, complete at 0.1 s and error at 5 s, never go stale; only session 1
  // does.
  w.at(milliseconds(100), w.status(session('2'), "complete", 1));
  w.at(milliseconds(5000), w.status(session('3'), "error", 1));
  // Sequence 2 clears the stale flag at 14 s, so 5 s of silence before the 20 s end reports
  // session 1 stale a second time.
  w.at(milliseconds(14000), w.status(session('1'), "partitioning", 2));
  w.net.end = seconds(20);
  const std::string stale = w.key(busy) + ": status stale; completion unknown\n";
  EXPECT_EQ(w.run(),
            "10.0.0.2 0123abcd SSD=S1: partitioning [0s elapsed]\n"
            "10.0.0.2 0123abcd SSD=S1: INSTALLATION VERIFIED [0s elapsed]\n"
            "10.0.0.2 0123abcd SSD=S1: INSTALLATION FAILED; keep powered for diagnosis [0s"
            " elapsed]\n" +
                stale + "10.0.0.2 0123abcd SSD=S1: partitioning [0s elapsed]\n" + stale);
}

TEST(Watch, SilenceOfFiveAndAHalfSecondsIsStale) {
  watchRun w;
  const provisionStatus busy = w.status(session('1'), "partitioning", 1);
  w.at(milliseconds(100), busy);
  // Silence of 4.9 s is not stale; the second run, with 5.5 s, is.
  w.net.end = milliseconds(5000);
  EXPECT_EQ(w.run(), "10.0.0.2 0123abcd SSD=S1: partitioning [0s elapsed]\n");
  watchRun later;
  later.at(milliseconds(100), later.status(session('1'), "partitioning", 1));
  later.net.end = milliseconds(5600);
  EXPECT_NE(later.run().find("status stale; completion unknown"), std::string::npos);
}

TEST(Watch, TheSixtyFifthSessionReplacesTheLeastRecentlyHeard) {
  watchRun w;
  auto numbered = [&](int i) {
    // A 16-byte value hex-encodes to a 32-character session ID that differs for each i.
    std::string id = encoding::HexEncode(std::string(16, static_cast<char>(i)));
    return w.status(id, "partitioning", 1);
  };
  // Sessions 1 to 64 fill the table, and session 65 evicts session 1, heard least recently at 101
  // ms.
  for (int i = 1; i <= 65; ++i) w.at(milliseconds(100 + i), numbered(i));
  // Its return as a new session evicts session 2, so session 3 is still held: 66 lines from 67
  // deliveries.
  w.at(milliseconds(500), numbered(1));  // forgotten: shown again
  w.at(milliseconds(600), numbered(3));  // still held: a repeat
  const std::string out = w.run();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 66);
  EXPECT_EQ(w.net.deliveredAt.size(), 67u);
}

TEST(Watch, OnceEndsAtTheFirstFinalPhase) {
  {
    watchRun w;
    w.at(milliseconds(100), w.status(session('1'), "writing-root-a", 1));
    w.at(milliseconds(200), w.status(session('1'), "complete", 2));
    w.at(milliseconds(300), w.status(session('2'), "partitioning", 1));
    w.net.end = seconds(30);
    EXPECT_EQ(w.run(false, true),
              "10.0.0.2 0123abcd SSD=S1: writing-root-a [0s elapsed]\n"
              "10.0.0.2 0123abcd SSD=S1: INSTALLATION VERIFIED [0s elapsed]\n");
    // The watch returned at the completion, long before the 30-second end would have cancelled the
    // context.
    EXPECT_FALSE(w.ctx.Done());
  }
  {
    watchRun w;
    w.at(milliseconds(100), w.status(session('1'), "error", 1));
    std::string out;
    EXPECT_EQ(testing::ErrorOf([&] { out = w.run(false, true); }), "installer reported failure");
  }
  {
    watchRun w;
    w.at(milliseconds(100), w.status(session('1'), "writing-root-a", 1));
    // Without a final phase, the run lasts until the network's end cancels it, and that is no
    // error.
    EXPECT_EQ(w.run(false, true), "10.0.0.2 0123abcd SSD=S1: writing-root-a [0s elapsed]\n");
  }
}

TEST(Watch, ChallengesGoToEveryAddressForEveryCapabilityEachSecond) {
  watchRun w;
  const provisionObserver second = provision::newProvisionObserver(kWatchFactory);
  w.observers.emplace(second.keyID(), second);
  const udpAddress refused{{192, 168, 1, 255}, kStatusPort};
  w.broadcast.push_back(refused);
  w.net.refused = refused;
  // Rounds fall at 0 to 6 s before the 6.9 s end: two capabilities times two addresses times seven
  // rounds gives 28.
  w.net.end = milliseconds(6900);
  w.run();
  // Rounds at 0 to 6 seconds, four datagrams each, the refused address included.
  ASSERT_EQ(w.net.sent.size(), 28u);
  std::set<std::string> setups;
  for (const auto& [datagram, to] : w.net.sent) {
    provisionChallenge c;
    const provisionObserver& o = decodeProvisionPacket(datagram, kChallengeKind, w.observers, c);
    EXPECT_EQ(c.SchemaVersion, 1);
    EXPECT_EQ(c.SetupID, o.SetupID);
    EXPECT_EQ(c.FactoryReleaseID, kWatchFactory);
    EXPECT_TRUE(provision::statusHex(c.Nonce, 64));
    EXPECT_EQ(to.Port, kStatusPort);
    setups.insert(c.SetupID);
  }
  EXPECT_EQ(setups.size(), 2u);
  // The nonce holds for five seconds, then the next round draws another.
  EXPECT_EQ(w.net.nonces.size(), 2u);
}

TEST(Watch, AStatusWithTheNonceBeforeTheRenewalIsDropped) {
  watchRun w;
  provisionStatus old = w.status(session('1'), "partitioning", 1);
  // Arrives at 5.5 s with the first nonce, which was replaced in the 5 s round, so it is dropped.
  w.net.script.push_back({milliseconds(5500), [&w, old](const fakeNetwork& n) {
                            provisionStatus s = old;
                            s.Nonce = n.nonces.front();
                            return encodeProvisionPacket(w.observer, kStatusKind, s);
                          }});
  w.at(milliseconds(5600), w.status(session('1'), "writing-root-a", 2));
  w.net.end = seconds(7);
  EXPECT_EQ(w.run(), "10.0.0.2 0123abcd SSD=S1: writing-root-a [0s elapsed]\n");
  EXPECT_EQ(w.net.nonces.size(), 2u);
}

TEST(Watch, AtMost256DatagramsAreHandledPerSecond) {
  watchRun w;
  // All 300 arrive at 100 ms and are delivered back to back until 256 have been counted. The loop
  // then idles until the window resets at 1 s, and the remaining 44 follow.
  for (int i = 1; i <= 300; ++i) w.at(milliseconds(100), w.status(session('1'), "validating", i));
  w.net.end = seconds(2);
  const std::string out = w.run();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 300);
  ASSERT_EQ(w.net.deliveredAt.size(), 300u);
  EXPECT_LT(w.net.deliveredAt[255], seconds(1));
  EXPECT_GE(w.net.deliveredAt[256], seconds(1));
}

TEST(Watch, OversizedDatagramsAreDroppedAndReceiveFailuresEndTheWatch) {
  watchRun w;
  const provisionStatus s = w.status(session('1'), "partitioning", 1);
  w.at(milliseconds(100), s);
  // Flagged as too large by the socket and dropped, though its content is valid.
  w.net.script.back().tooLarge = true;
  w.net.script.push_back({milliseconds(200), [&w, s](const fakeNetwork& n) {
                            provisionStatus sent = s;
                            sent.Nonce = n.nonce();
                            std::string d = encodeProvisionPacket(w.observer, kStatusKind, sent);
                            // Padded with spaces to 1201 bytes; no output is expected from it.
                            return d + std::string(1201 - d.size(), ' ');
                          }});
  EXPECT_EQ(w.run(), "");

  watchRun failing;
  // Receive throws, and the error ends the watch unchanged.
  failing.net.failure = Error("read udp: connection refused");
  EXPECT_EQ(testing::ErrorOf([&] { failing.run(); }), "read udp: connection refused");
}

// The system's own sockets on the loopback: datagrams longer than the monitor reads, queued
// before the watch and arriving while it reads, are dropped and never stop it from showing the
// status that follows them.
TEST(Watch, LongDatagramsOnARealSocketAreDroppedAndTheStatusAfterThemShown) {
  watchRun w;
  // Port 0 lets the system choose a free port for each side.
  udpSocket monitorSide(0);
  udpSocket installer(0);
  const udpAddress toMonitor{{127, 0, 0, 1}, monitorSide.Port()};
  const udpAddress toInstaller{{127, 0, 0, 1}, installer.Port()};
  const auto flood = [&] {
    // Sizes above the monitor's read limit, sent before the watch starts and again before each
    // status.
    for (const std::size_t bytes : {1300, 60000, 1201, 60000, 1300}) {
      installer.Send(std::string(bytes, '{'), toMonitor);
    }
  };
  flood();
  const Context ctx = Context::WithTimeout(Context::Background(), seconds(60));
  std::atomic<bool> shown = false;
  std::string answerError;
  // The installer answers every challenge with a flood and then its status, until it is shown.
  std::thread answers([&] {
    try {
      std::vector<char> buffer(kMaxDatagramBytes + 1);
      // Stops once the main thread sets shown after the watch returns, or when the 60-second
      // context ends.
      for (std::int64_t sequence = 1; !shown && !ctx.Done();) {
        const auto got = installer.Receive(buffer, milliseconds(200));
        if (!got) continue;
        provisionChallenge challenge;
        decodeProvisionPacket(
            std::string_view(buffer.data(), got->Bytes), kChallengeKind, w.observers, challenge);
        flood();
        provisionStatus status = w.status(session('1'), "complete", sequence++);
        status.Nonce = challenge.Nonce;
        installer.Send(encodeProvisionPacket(w.observer, kStatusKind, status), toMonitor);
      }
    } catch (const std::exception& e) {
      answerError = e.what();
    }
  });
  std::ostringstream out;
  const std::string error = testing::ErrorOf([&] {
    watchProvisionStatus(
        ctx,
        monitorSide,
        w.observers,
        [&] { return std::vector<udpAddress>{toInstaller}; },
        out,
        false,
        true);
  });
  // The once watch has returned, so the answering thread can stop.
  shown = true;
  answers.join();
  EXPECT_EQ(error, "(no error)");
  EXPECT_EQ(answerError, "");
  EXPECT_EQ(out.str(), "127.0.0.1 0123abcd SSD=S1: INSTALLATION VERIFIED [0s elapsed]\n");
}

TEST(Watch, TheDeadlineIsAnErrorAndACancelIsNot) {
  watchRun w;
  fakeNetwork net(w.ctx, w.time, w.observers);
  // The fake network never cancels, so only the 30 ms real deadline ends the first run.
  net.end = std::chrono::hours(1000);
  auto watchUntil = [&](const Context& ctx) {
    return testing::ErrorOf([&] {
      std::ostringstream out;
      watchProvisionStatus(
          ctx,
          net,
          w.observers,
          [] { return std::vector<udpAddress>{}; },
          out,
          false,
          false,
          w.time);
    });
  };
  // The fake clock never waits, so the loop runs until the real deadline passes, and the deadline
  // is raised as an error.
  EXPECT_EQ(watchUntil(Context::WithTimeout(Context::Background(), milliseconds(30))),
            "context deadline exceeded");
  const Context canceled = Context::WithCancel(Context::Background());
  // An already cancelled context leaves the loop at once and returns without error.
  canceled.Cancel();
  EXPECT_EQ(watchUntil(canceled), "(no error)");
}

TEST(Broadcast, EveryHostBitOfTheAddressIsSet) {
  EXPECT_EQ(directedBroadcast(0x0a4d0101, 0xffffff00, kStatusPort).Text(), "10.77.1.255");
  EXPECT_EQ(directedBroadcast(0xc0a80a11, 0xfffff000, 7).Text(), "192.168.15.255");
  EXPECT_EQ(directedBroadcast(0xc0a80a11, 0xffffffff, 7).Text(), "192.168.10.17");
  EXPECT_EQ(directedBroadcast(0xc0a80a11, 0xfffff000, 7).Port, 7);
}

// The machine's own list: whatever interfaces it has, the loopback is never broadcast to.
TEST(Broadcast, TheMachinesAddressesLeaveOutTheLoopback) {
  // Whatever interfaces the machine has, every returned address uses the requested port.
  for (const udpAddress& a : provisionBroadcastAddresses(kStatusPort)) {
    EXPECT_NE(a.IP[0], 127) << a.Text();
    EXPECT_EQ(a.Port, kStatusPort);
  }
}

}  // namespace
}  // namespace molv::monitor
