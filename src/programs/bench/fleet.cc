// Fleet mode (--relay-map): clients of the fleet client, some homed by
// latency (--idle N), some in pairs whose two ends are placed on different
// homes (--pairs P: the receiver of pair i on relay i, its sender on relay
// i+1, in map order), the sender reaching the receiver through the
// receiver's home. It records every home change and connection attempt,
// so an outage that the operator causes meanwhile (a relay killed,
// restarted) is measured from the clients' side.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "asio/net.h"
#include "client/fleet.h"
#include "client/keys.h"
#include "client/probe.h"
#include "client/relay_map.h"
#include "programs/bench/bench.h"
#include "protocol/pop.h"

namespace vorn::programs::bench {
namespace {

// Fleet mode: the time (Now()) of the last SIGUSR1, which an operator sends
// when causing an outage that the clients notice only later (a partition):
// outages are then measured from it too. -1: none.
std::atomic<std::int64_t> g_mark{-1};
// The handler does one atomic store and nothing more, because it can interrupt a thread that holds
// the run's mutex. A later signal overwrites an earlier one, so FleetReport sees only the last
// mark.
extern "C" void OnMarkSignal(int) { g_mark.store(Now()); }

// What the event stream has shown about one client so far. OnEvent updates it under FleetRun::mu,
// at the same index as the client has in FleetRun::clients.
struct FleetTrack {
  std::string home;  // "" while failing over
  std::string best;  // the lowest-latency relay of its first probe
  bool pinned = false;
  bool lost_ever = false;
  // Set from a home loss until the next kHome event. It is an index and not a pointer because
  // downs grows during the run and moves its elements.
  std::optional<std::size_t> down;  // index into FleetRun::downs
  std::string left_by_choice;  // the home it last left by choice, since its last loss
  bool flapped = false;
};

// One loss of a home by one client, with both times in nanoseconds as Now() gives them.
// FleetReport later groups these records into outages.
struct FleetDown {
  std::string region;
  std::size_t client = 0;
  std::int64_t lost = 0;
  // Stays -1 if the client had not registered again by the end of the run, which the report shows
  // as "never".
  std::int64_t back = -1;
};

// One sender and its receiver. The counters need no lock: both coroutines of a pair run on the
// same loop, and the report reads them after the threads have been joined.
struct FleetPair {
  std::size_t sender = 0, receiver = 0;  // client indexes
  // Named after the two homes at the start and not changed by a later failover, so all messages of
  // a pair count for one path.
  std::string path;
  std::uint64_t sent = 0, send_errors = 0, received = 0;
};

// State shared by the main thread, the clients' loops and the report. RunFleet owns it and joins
// the threads before it goes away, so coroutines and callbacks may hold references to it.
struct FleetRun {
  const Config& cfg;
  RelayMap map;
  asio::io_context io{1};  // the orchestration, on the main thread
  // The clients' event loops, one per generator thread; client i (and both
  // ends of a pair) belong to one of them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Keep each loop's run() from returning while it has no work, until RunFleet resets them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  // Ends the senders, which test it once per message. The receivers do not look at it; they end
  // when Receive fails.
  std::atomic<bool> stop{false};
  // Counts the FleetStartOne coroutines under way: raised on the main thread before the spawn,
  // lowered on the client's loop when the coroutine ends.
  std::atomic<int> running{0};
  // Guards everything below, written from the clients' threads.
  std::mutex mu;
  // Sized once, before the first client starts. An entry stays null if its client was not launched
  // or failed to start.
  std::vector<std::unique_ptr<FleetClient>> clients;
  std::vector<FleetTrack> tracks;
  std::vector<FleetPair> pairs;
  std::map<std::string, std::vector<std::int64_t>> connecting;  // attempts by region
  std::vector<FleetDown> downs;
  std::map<std::string, std::uint64_t> voluntary;  // "from->to"
  // Once this is set, FleetMain launches no more clients and RunFleet closes those that started
  // and returns 1.
  Error setup_error;
  std::size_t started = 0;
  // A copy of the homes at the start, kept because the tracks have moved on by the time the report
  // is printed.
  std::map<std::string, std::size_t> homes_start;
  std::size_t on_best_start = 0;
  std::int64_t begin = 0, finished = 0;
  double setup_s = 0;

  explicit FleetRun(const Config& c) : cfg(c) {}
  // Maps a client to its loop, the same way for starting and for closing. Latency-homed clients
  // are spread one by one and pairs two by two: with idle 4 and 3 loops, clients 4 and 5 both give
  // slot 0 and clients 6 and 7 both give slot 1.
  std::size_t LoopOf(std::size_t i) const {
    std::size_t slot = i < cfg.idle ? i : (i - cfg.idle) / 2;
    return slot % loops.size();
  }

  // Called on the client's own loop for each of its events. It turns them into the records that
  // the progress line and FleetReport read.
  void OnEvent(std::size_t i, const FleetEvent& ev) {
    // Taken before the lock, so waiting for the mutex does not shift the time. Records may
    // therefore be appended slightly out of time order, and FleetReport sorts the losses.
    std::int64_t now = Now();
    std::lock_guard lock(mu);
    if (cfg.verbose) {
      // Indexed by the numeric value of the kind, so the order must match the enumerators of
      // FleetEvent::Kind.
      static constexpr const char* kKinds[] = {"home", "home-lost", "misrouted", "connecting", "connect-failed"};
      std::fprintf(stderr, "vorn-bench: %.3f client %zu %s %s %s%s%s\n", static_cast<double>(now) / 1e9, i,
                   kKinds[static_cast<int>(ev.kind)], ev.region.c_str(), ev.addr.c_str(), ev.error ? ": " : "",
                   ev.error ? ev.error.message().c_str() : "");
    }
    FleetTrack& t = tracks[i];
    switch (ev.kind) {
      case FleetEvent::Kind::kConnecting:
        connecting[ev.region].push_back(now);
        break;
      case FleetEvent::Kind::kHomeLost:
        // Never cleared again: the report uses it to decide which side of the split a pair's
        // messages count for.
        t.lost_ever = true;
        // An empty home makes the progress line count the client as failing over, and keeps the
        // next home from being taken for a move by choice.
        t.home.clear();
        t.left_by_choice.clear();
        downs.push_back({ev.region, i, now, -1});
        t.down = downs.size() - 1;
        break;
      case FleetEvent::Kind::kHome:
        // The first home after a loss closes the open record. It is a forced move, so it counts
        // neither as voluntary nor towards flapping.
        if (t.down) {
          downs[*t.down].back = now;
          t.down.reset();
        } else if (!t.home.empty() && t.home != ev.region) {
          // Reached only with a previous home that differs, so neither the very first home nor a
          // repeated event for the same relay counts as a move.
          ++voluntary[t.home + "->" + ev.region];
          // Back by choice to the relay it left by choice, with no loss
          // between: flapping.
          if (ev.region == t.left_by_choice) t.flapped = true;
          // Updated after the comparison above. Moving A, B, A flaps, since A was the relay left
          // last; moving A, B, C, A does not, since by then B is remembered.
          t.left_by_choice = t.home;
        }
        t.home = ev.region;
        break;
      default:
        break;
    }
  }
};

// True only if each relay's STUN host is a literal loopback address. A host name does not parse as
// an address and gives false, even if it would resolve to loopback.
bool AllLoopback(const RelayMap& map) {
  for (const auto& r : map.relays) {
    auto hp = SplitHostPort(r.stun);
    boost::system::error_code ec;
    if (!hp) return false;
    auto a = asio::ip::make_address(hp->host, ec);
    if (ec || !a.is_loopback()) return false;
  }
  return true;
}

// Starts client i on its own loop. It takes pinned by value because the caller's variable is gone
// before the coroutine ends, and it reports failure through run.setup_error.
awaitable<void> FleetStartOne(FleetRun& run, std::size_t i, std::optional<std::string> pinned, bool loopback) {
  FleetOptions o;
  o.map = run.map;
  auto k = protocol::GeneratePrivateKey();
  if (!k) {
    std::lock_guard lock(run.mu);
    run.setup_error = k.error();
    co_return;
  }
  o.private_key = *k;
  o.pop = run.cfg.base.pop;
  o.ca_file = run.cfg.base.tls.ca_file;
  o.insecure = run.cfg.base.tls.insecure;
  // Caps the time for one client at 10 s: the default --connect-timeout of 60 s becomes 10 s here,
  // while 5 s stays 5 s.
  o.connect_timeout = std::min<Clock::duration>(run.cfg.base.timeout, 10s);
  o.reprobe_interval = run.cfg.reprobe;
  o.pinned_home = pinned;
  // Relays answer each source address at a limited STUN rate: on loopback
  // every client probes from an address of its own.
  if (loopback) o.probe.local_address = fmt::format("127.2.{}.{}", i / 250, i % 250 + 1);
  // The callback names the client by its index, so it does not depend on run.clients[i], which is
  // filled only after Start has returned.
  auto c = co_await FleetClient::Start(o, [&run, i](const FleetEvent& ev) { run.OnEvent(i, ev); });
  // Taken after the await, so the mutex is never held while this coroutine is suspended and other
  // clients' events can get through.
  std::lock_guard lock(run.mu);
  if (!c) {
    // Keeps an error that is already there, since the failures that follow usually say less than
    // the first.
    if (!run.setup_error) run.setup_error = Error::Wrap(fmt::format("client {}", i), c.error());
    co_return;
  }
  // Fastest gives an index into the relays of the map that was probed. If the probe has no result,
  // best stays empty.
  if (auto f = Fastest((*c)->last_probe())) run.tracks[i].best = o.map.relays[*f].region;
  run.clients[i] = std::move(*c);
  ++run.started;
}

// Sends at a fixed pace until run.stop. It may ask the receiver for its home directly because both
// clients of the pair live on this loop.
awaitable<void> FleetSender(FleetRun& run, FleetPair& p) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  // A rate of 0 means 100 messages per second here, not unlimited as in relay mode.
  const double rate = run.cfg.rate > 0 ? run.cfg.rate : 100;
  std::vector<std::uint8_t> data(run.cfg.size, 0);
  FleetClient& s = *run.clients[p.sender];
  FleetClient& r = *run.clients[p.receiver];
  // Holds the last known home. While the receiver has none, messages keep going to the relay it
  // was last on, so an outage shows up as losses.
  std::string region = r.home() ? r.home()->region : "";
  const PeerKey to = r.key();
  auto next = Clock::now();
  for (std::uint64_t seq = 0; !run.stop; ++seq) {
    // The receiver tells its peers where it is; here the bench reads it.
    if (r.home()) region = r.home()->region;
    std::int64_t now = Now();
    // The sequence number and the send time take the first 16 bytes, which is why Main rejects a
    // smaller --size.
    std::memcpy(data.data(), &seq, 8);
    std::memcpy(data.data() + 8, &now, 8);
    Error e = co_await s.Send(to, region, data);
    // A message that the client refuses is counted and not sent again; the next one goes out at
    // its usual time.
    if (e) ++p.send_errors;
    else ++p.sent;
    // The deadline advances from the previous deadline, not from the current time: at rate 100 by
    // 10,000,000 ns each. After a slow send the timer expires at once, until the sender has caught
    // up.
    next += std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
    t.expires_at(next);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Counts the messages that come from its own sender and ends at the first error from Receive, such
// as the one after the client has been closed.
awaitable<void> FleetReceiver(FleetRun& run, FleetPair& p) {
  FleetClient& r = *run.clients[p.receiver];
  const PeerKey from = run.clients[p.sender]->key();
  for (;;) {
    auto m = co_await r.Receive();
    if (!m) co_return;
    if (m->type == protocol::kRecv && m->from == from) ++p.received;
  }
}

// Runs the whole measurement on the main thread: start the clients, record their homes, run the
// pairs for the duration, drain, and post the closes. On a setup error it returns early and leaves
// the closing to RunFleet.
awaitable<void> FleetMain(FleetRun& run) {
  auto ex = co_await asio::this_coro::executor;
  const Config& cfg = run.cfg;
  const std::size_t n_relays = run.map.relays.size();
  const std::size_t total = cfg.idle + 2 * cfg.pairs;
  // Both vectors get their final size before any client starts, because the loops' threads index
  // into them and growth would move the elements.
  run.clients.resize(total);
  run.tracks.resize(total);
  const bool loopback = AllLoopback(run.map);
  asio::steady_timer t(ex);
  // All waits share the timer t, which works because this coroutine awaits only one sleep at a
  // time.
  auto sleep = [&](Clock::duration d) -> awaitable<void> {
    t.expires_after(d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  // Start: a window of clients at a time.
  const auto t0 = Clock::now();
  std::size_t launched = 0;
  // Goes on after the last launch until no start is under way, polling every 5 ms.
  while (launched < total || run.running > 0) {
    auto failed = [&] {
      std::lock_guard lock(run.mu);
      return static_cast<bool>(run.setup_error);
    };
    // At most 64 starts run at once, so a large fleet does not connect in a single burst.
    while (run.running < 64 && launched < total && !failed()) {
      std::size_t i = launched++;
      std::optional<std::string> pinned;
      if (i >= cfg.idle) {
        // Behind the latency-homed clients each pair takes two indexes, receiver first. With idle
        // 10 and 3 relays, client 14 is the receiver of pair 2 on relay 2, and client 15 its
        // sender on relay (2 + 1) % 3 = 0.
        std::size_t pair = (i - cfg.idle) / 2;
        bool sender = (i - cfg.idle) % 2 == 1;
        pinned = run.map.relays[(pair + (sender ? 1 : 0)) % n_relays].region;
        run.tracks[i].pinned = true;
      }
      // Raised before the spawn. Raised after it, a start that ended quickly could lower the count
      // first.
      ++run.running;
      asio::co_spawn(*run.loops[run.LoopOf(i)], FleetStartOne(run, i, pinned, loopback),
                     [&run](std::exception_ptr) { --run.running; });
    }
    // After a failure the starts under way are still awaited, since they write to run.
    if (failed() && run.running == 0) break;
    co_await sleep(5ms);
  }
  {
    std::lock_guard lock(run.mu);
    if (run.setup_error) co_return;
  }
  run.setup_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Held until the pairs are spawned, as the loops' threads already change the tracks. Nothing is
  // awaited before the unlock.
  std::unique_lock lock(run.mu);
  std::map<std::string, std::size_t> homes;
  std::size_t on_best = 0;
  // Only the latency-homed clients are counted; the homes of pinned ones say nothing about the
  // choice by latency.
  for (std::size_t i = 0; i < cfg.idle; ++i) {
    ++homes[run.tracks[i].home];
    if (run.tracks[i].home == run.tracks[i].best) ++on_best;
  }
  std::string homes_text;
  // Follows map order, and the lookup yields 0 for a relay that no client chose, so each relay is
  // listed.
  for (const auto& r : run.map.relays) homes_text += fmt::format("{}{} {}", homes_text.empty() ? "" : ", ", r.region, homes[r.region]);
  std::printf("vorn-bench fleet: %zu clients homed by latency and %zu cross-relay pairs on %zu relays, started in %.2fs\n",
              static_cast<std::size_t>(cfg.idle), cfg.pairs, n_relays, run.setup_s);
  run.homes_start = homes;
  run.on_best_start = on_best;
  std::printf("  homes at start   %s (%zu of %llu on the relay of lowest latency)\n", homes_text.c_str(), on_best,
              static_cast<unsigned long long>(cfg.idle));
  std::fflush(stdout);

  for (std::size_t p = 0; p < cfg.pairs; ++p) {
    FleetPair fp;
    fp.receiver = cfg.idle + 2 * p;
    fp.sender = fp.receiver + 1;
    fp.path = run.tracks[fp.sender].home + "->" + run.tracks[fp.receiver].home;
    run.pairs.push_back(fp);
  }
  // A second loop, because the coroutines keep references to elements of run.pairs: spawning while
  // the vector still grew would leave them dangling.
  for (auto& p : run.pairs) {
    auto& loop = *run.loops[run.LoopOf(p.receiver)];
    asio::co_spawn(loop, FleetReceiver(run, p), asio::detached);
    asio::co_spawn(loop, FleetSender(run, p), asio::detached);
  }
  lock.unlock();
  const std::int64_t begin = Now();
  run.begin = begin;
  const std::int64_t end = begin + cfg.duration.count();
  while (Now() < end) {
    // Sleeps a second at a time, but no longer than what is left, so a duration of 2.5 s ends with
    // a wait of about half a second.
    co_await sleep(std::min<Clock::duration>(1s, std::chrono::nanoseconds(end - Now())));
    if (cfg.quiet) continue;
    std::map<std::string, std::size_t> h;
    {
      std::lock_guard l(run.mu);
      // Counts all clients, those of the pairs included. Clients without a home fall under the
      // empty key, printed as failing-over.
      for (const auto& tr : run.tracks) ++h[tr.home];
    }
    std::string line;
    for (const auto& r : run.map.relays) line += fmt::format(" {}={}", r.region, h[r.region]);
    std::fprintf(stderr, "vorn-bench: fleet %5.1fs homes%s failing-over=%zu\n",
                 static_cast<double>(Now() - begin) / 1e9, line.c_str(), h[""]);
  }
  run.stop = true;
  // The receivers go on counting during the drain, so messages still in flight at the stop are not
  // taken for losses.
  co_await sleep(cfg.drain);
  // Includes the drain: run_s in the JSON is about 11 for a duration of 10 s and a drain of 1 s.
  run.finished = Now();
  // Each client is closed on its own loop.
  for (std::size_t i = 0; i < run.clients.size(); ++i) {
    // Only posted, not awaited; the pause in RunFleet gives the loops time to carry it out.
    asio::post(*run.loops[run.LoopOf(i)], [&run, i] {
      std::lock_guard l(run.mu);
      if (run.clients[i]) run.clients[i]->Close();
    });
  }
}

// The report, once the clients' threads have ended.
void FleetReport(FleetRun& run) {
  const Config& cfg = run.cfg;
  const std::int64_t begin = run.begin, finished = run.finished;
  // A copy, because the lookup by region below inserts missing relays.
  auto homes = run.homes_start;
  const std::size_t on_best = run.on_best_start;

  // Outages: home losses of one relay, each within 3 s of the one before
  // (the clients of a silent relay notice it over a few seconds).
  std::vector<FleetDown> downs = run.downs;
  // The grouping below walks forward in time and stops at the first gap, which needs the losses in
  // order.
  std::sort(downs.begin(), downs.end(), [](const FleetDown& a, const FleetDown& b) { return a.lost < b.lost; });
  std::string outages_json;
  // Losses of different relays can interleave. Those skipped for one relay stay unused and form an
  // outage of their own when i reaches them.
  std::vector<bool> used(downs.size(), false);
  for (std::size_t i = 0; i < downs.size(); ++i) {
    if (used[i]) continue;
    std::vector<std::int64_t> took;
    std::int64_t first = downs[i].lost, last_back = first, chain = first;
    bool all_back = true;
    // The gap is measured from the latest loss in the group, not the first: losses at 0, 2 and 4 s
    // form one outage, and one at 8 s starts the next.
    for (std::size_t j = i; j < downs.size() && downs[j].lost - chain < 3'000'000'000; ++j) {
      if (used[j] || downs[j].region != downs[i].region) continue;
      used[j] = true;
      chain = downs[j].lost;
      if (downs[j].back < 0) {
        all_back = false;
        // The largest value sorts last, so clients that never came back push up the percentile
        // instead of dropping out of it.
        took.push_back(std::numeric_limits<std::int64_t>::max());
      } else {
        // Measured from the first loss of the outage, not from this client's own, so late
        // detection counts as part of the recovery time.
        took.push_back(downs[j].back - first);
        last_back = std::max(last_back, downs[j].back);
      }
    }
    std::sort(took.begin(), took.end());
    // The 99th percentile by rank, rounded up: 200 clients give 19899 / 100 - 1 = 197, the 198th
    // value, and 50 clients give 49, the last. The list is never empty, since loss i itself is in
    // it.
    std::size_t k99 = (took.size() * 99 + 99) / 100 - 1;
    auto secs = [](std::int64_t ns) {
      return ns == std::numeric_limits<std::int64_t>::max() ? -1.0 : static_cast<double>(ns) / 1e9;
    };
    double t99 = secs(took[std::min(k99, took.size() - 1)]);
    double t100 = all_back ? secs(took.back()) : -1;
    std::printf("  outage %s at %.2fs: %zu clients lost their home; 99%% registered again after %s, all after %s\n",
                downs[i].region.c_str(), static_cast<double>(first - begin) / 1e9, took.size(),
                t99 < 0 ? "never" : fmt::format("{:.2f}s", t99).c_str(),
                t100 < 0 ? "never" : fmt::format("{:.2f}s", t100).c_str());
    // From the operator's mark, when one came shortly before.
    const std::int64_t mark = g_mark.load();
    double t99_mark = -1;
    // The mark counts only if it came before the first loss, by less than 30 s, and 99% came back.
    // Otherwise t99_mark_s is -1 in the JSON.
    if (mark >= 0 && mark <= first && first - mark < 30'000'000'000 && t99 >= 0) {
      // Moves the start back to the mark: marked at 5 s, first loss at 8 s and t99 of 2.5 s give
      // 5.5 s.
      t99_mark = t99 + static_cast<double>(first - mark) / 1e9;
      std::printf("    from the SIGUSR1 mark at %.2fs: first loss after %.2fs, 99%% registered again after %.2fs\n",
                  static_cast<double>(mark - begin) / 1e9, static_cast<double>(first - mark) / 1e9, t99_mark);
    }
    std::string surv_json;
    // At least 100 ms, so the average below never divides by zero, even when no client came back
    // and last_back still equals first.
    const std::int64_t window = std::max<std::int64_t>(last_back - first, 100'000'000);
    for (const auto& [region, times] : run.connecting) {
      if (region == downs[i].region) continue;
      // The extra bin takes the remainder and the end point: a window of 250 ms has 3 bins, and an
      // attempt at exactly 250 ms falls into the third.
      std::vector<std::uint64_t> bins(static_cast<std::size_t>(window / 100'000'000) + 1, 0);
      std::uint64_t n = 0;
      for (std::int64_t ts : times) {
        if (ts < first || ts > first + window) continue;
        ++bins[static_cast<std::size_t>((ts - first) / 100'000'000)];
        ++n;
      }
      // With so few attempts a peak-to-average ratio means little, so the relay is left out of
      // both the text and the JSON.
      if (n < 10) continue;
      // Ten bins make a second: 40 attempts in 2 s with 6 in the fullest bin give a peak of 60/s,
      // an average of 20/s and a ratio of 3.00.
      double peak = static_cast<double>(*std::max_element(bins.begin(), bins.end())) * 10;
      double avg = static_cast<double>(n) / (static_cast<double>(window) / 1e9);
      std::printf("    new connections at %s: %llu in %.2fs, peak %.0f/s (100 ms bins), average %.0f/s: %.2fx\n",
                  region.c_str(), static_cast<unsigned long long>(n), static_cast<double>(window) / 1e9, peak, avg,
                  peak / avg);
      surv_json += fmt::format("{}{{\"region\":\"{}\",\"connects\":{},\"peak_per_s\":{:.1f},\"avg_per_s\":{:.1f},\"ratio\":{:.3f}}}",
                               surv_json.empty() ? "" : ",", region, n, peak, avg, peak / avg);
    }
    outages_json += fmt::format("{}{{\"region\":\"{}\",\"at_s\":{:.3f},\"clients\":{},\"t99_s\":{:.3f},\"t100_s\":{:.3f},\"t99_mark_s\":{:.3f},\"survivors\":[{}]}}",
                                outages_json.empty() ? "" : ",", downs[i].region,
                                static_cast<double>(first - begin) / 1e9, took.size(), t99, t100, t99_mark, surv_json);
  }

  // Pairs: per path, and split by whether either end ever lost its home.
  std::map<std::string, std::array<std::uint64_t, 3>> paths;  // sent, received, send errors
  std::uint64_t sent_up = 0, lost_up = 0, sent_down = 0, lost_down = 0, refused_down = 0, refused_up = 0;
  for (const auto& p : run.pairs) {
    auto& v = paths[p.path];
    v[0] += p.sent;
    v[1] += p.received;
    v[2] += p.send_errors;
    // Clamped at 0, because the unsigned difference would wrap if more messages were counted as
    // received than as sent.
    std::uint64_t lost = p.sent > p.received ? p.sent - p.received : 0;
    // The split is by pair and covers the whole run: one loss at either end moves all of the
    // pair's messages to the "down" side, even those sent before it.
    if (run.tracks[p.sender].lost_ever || run.tracks[p.receiver].lost_ever) {
      sent_down += p.sent;
      lost_down += lost;
      refused_down += p.send_errors;
    } else {
      sent_up += p.sent;
      lost_up += lost;
      refused_up += p.send_errors;
    }
  }
  for (const auto& [path, v] : paths) {
    std::printf("  path %-14s sent %llu, delivered %llu, lost %llu, refused by the client %llu\n", path.c_str(),
                static_cast<unsigned long long>(v[0]), static_cast<unsigned long long>(v[1]),
                static_cast<unsigned long long>(v[0] > v[1] ? v[0] - v[1] : 0), static_cast<unsigned long long>(v[2]));
  }
  std::printf("  pairs whose homes stayed up: %llu lost of %llu sent, %llu refused\n",
              static_cast<unsigned long long>(lost_up), static_cast<unsigned long long>(sent_up),
              static_cast<unsigned long long>(refused_up));
  std::printf("  pairs with a home down meanwhile: %llu lost of %llu sent, %llu refused while failing over\n",
              static_cast<unsigned long long>(lost_down), static_cast<unsigned long long>(sent_down),
              static_cast<unsigned long long>(refused_down));
  std::size_t flapped = 0;
  for (std::size_t i = 0; i < cfg.idle; ++i) flapped += run.tracks[i].flapped ? 1 : 0;
  std::string moves, moves_json;
  for (const auto& [m, n] : run.voluntary) {
    moves += fmt::format(" {} {}", m, n);
    moves_json += fmt::format("{}\"{}\":{}", moves_json.empty() ? "" : ",", m, n);
  }
  std::printf("  home moves by choice:%s; clients that went back by choice to a relay they had left by choice (flapping): %zu\n",
              moves.empty() ? " none" : moves.c_str(), flapped);
  std::string homes_json;
  for (const auto& r : run.map.relays)
    homes_json += fmt::format("{}\"{}\":{}", homes_json.empty() ? "" : ",", r.region, homes[r.region]);
  std::printf(
      "{\"mode\":\"fleet\",\"clients\":%llu,\"pairs\":%zu,\"homes_start\":{%s},\"on_lowest_latency\":%zu,"
      "\"outages\":[%s],\"sent_homes_up\":%llu,\"lost_homes_up\":%llu,\"refused_homes_up\":%llu,"
      "\"sent_home_down\":%llu,\"lost_home_down\":%llu,\"refused_home_down\":%llu,\"moves_by_choice\":{%s},"
      "\"flapping_clients\":%zu,\"run_s\":%.3f}\n",
      static_cast<unsigned long long>(cfg.idle), cfg.pairs, homes_json.c_str(), on_best, outages_json.c_str(),
      static_cast<unsigned long long>(sent_up), static_cast<unsigned long long>(lost_up),
      static_cast<unsigned long long>(refused_up), static_cast<unsigned long long>(sent_down),
      static_cast<unsigned long long>(lost_down), static_cast<unsigned long long>(refused_down), moves_json.c_str(),
      flapped, static_cast<double>(finished - begin) / 1e9);
  std::fflush(stdout);
}

}  // namespace

// Runs the fleet from reading the map to the report. It returns 1 if the map cannot be used or the
// setup fails, and 0 otherwise, however many messages were lost.
int RunFleet(const Config& cfg) {
  auto map = ReadRelayMap(cfg.relay_map);
  if (!map) {
    std::fprintf(stderr, "vorn-bench: %s\n", map.error().message().c_str());
    return 1;
  }
  // With a single relay, relay i+1 would be relay i again and no path would cross relays.
  if (cfg.pairs > 0 && map->relays.size() < 2) {
    std::fprintf(stderr, "vorn-bench: --pairs needs at least two relays in the map\n");
    return 1;
  }
  struct sigaction mark {};
  mark.sa_handler = OnMarkSignal;
  sigemptyset(&mark.sa_mask);
  // System calls that the mark interrupts are resumed where possible instead of failing with
  // EINTR.
  mark.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &mark, nullptr);
  FleetRun run(cfg);
  run.map = std::move(*map);
  // At least one loop even for --threads 0, because LoopOf takes the remainder by the number of
  // loops.
  for (unsigned t = 0; t < std::max(1u, cfg.threads); ++t) {
    run.loops.push_back(std::make_unique<asio::io_context>(1));
    // Must exist before the thread starts: run() returns at once on a loop without work.
    run.guards.push_back(asio::make_work_guard(*run.loops.back()));
  }
  // Started only when the list of loops is complete. The raw pointer is captured by value because
  // l is gone after each round.
  for (auto& l : run.loops) run.threads.emplace_back([lp = l.get()] { lp->run(); });
  bool done = false;
  // An exception from FleetMain becomes a setup error, so the cleanup below handles both in the
  // same way.
  asio::co_spawn(run.io, FleetMain(run), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      std::lock_guard lock(run.mu);
      run.setup_error = FromException(e);
    }
  });
  while (!done) run.io.run_one();
  if (run.setup_error) {
    // Close whatever started, on its loop.
    for (std::size_t i = 0; i < run.clients.size(); ++i) {
      asio::post(*run.loops[run.LoopOf(i)], [&run, i] {
        std::lock_guard l(run.mu);
        if (run.clients[i]) run.clients[i]->Close();
      });
    }
  }
  // Let the clients' tasks see their close, then end the loops.
  std::this_thread::sleep_for(200ms);
  // Without the guards a loop may end by itself; the stop that follows also ends those on which
  // coroutines are still waiting.
  for (auto& g : run.guards) g.reset();
  for (auto& l : run.loops) l->stop();
  // From here on no other thread touches run, so the report reads it without the lock.
  for (auto& t : run.threads) t.join();
  if (run.setup_error) {
    std::fprintf(stderr, "vorn-bench: %s (%zu clients started)\n", run.setup_error.message().c_str(), run.started);
    run.clients.clear();
    return 1;
  }
  FleetReport(run);
  // Destroys the clients while their loops still exist and no thread runs them.
  run.clients.clear();
  return 0;
}

}  // namespace vorn::programs::bench
