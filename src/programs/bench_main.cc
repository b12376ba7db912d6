// vorn-bench: the load generator.
//
// Relay mode: P pairs of registered clients; each sender sends S-byte
// messages to its receiver through the relay, as fast as TCP lets it or at a
// paced rate, for a warm-up and then a measured duration. Every message
// carries its send time and a per-pair sequence number, so the receivers
// measure delivery rate, latency, losses and reordering.
//
// Direct mode (--direct): the same senders write the same SEND frames into a
// plain loopback TCP connection to their receiver, with no relay: the ceiling
// of this machine for the workload.
//
// Idle mode (--idle N): registers N clients and holds them open without
// traffic until interrupted (or --hold passes), for memory measurements.
//
// Progress goes to standard error once a second; the report goes to
// standard output and ends with one JSON line for scripts.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "asio/io_pool.h"
#include "asio/net.h"
#include "programs/args.h"
#include "client/client.h"
#include "client/fleet.h"
#include "client/relay_map.h"
#include "client/keys.h"
#include "programs/stats.h"
#include "common/format.h"

// GCC 12 inlines coroutine frames' operator new and delete into their callers
// here and then reports the pair as mismatched; a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::programs {
namespace {

using namespace vorn::client;

using namespace std::chrono_literals;

// Reads the command line and runs one of three loads: paired traffic, idle clients, or a fleet
// homed from a relay map. Main validates the options into a Config and picks the run. Paired and
// idle runs share Worker, which owns an event loop, its thread and its connections: SetupAll
// connects them, SendLoop stamps messages, OnData checks them, and StopAll closes and joins. The
// main thread may read the atomic counters meanwhile, the plain ones after the join. Fleet runs
// keep their shared state in FleetRun, and FleetReport works on it after the threads have ended.
constexpr std::string_view kUsage = R"(usage: vorn-bench [RELAY] [options]

Runs P pairs of clients that send S-byte messages through the relay at RELAY
(host:port) and reports delivered messages/s, payload MB/s, losses,
reordering, latency percentiles and the generator's own CPU time.

workload:
  --pairs P              sender/receiver pairs (default 50)
  --size S               message size in bytes, 16 to 65503 (default 1024)
  --duration D           measured time (default 10s)
  --warmup D             traffic before measuring starts (default 2s)
  --rate R               messages per second per sender, sent at most once a
                         millisecond together with what fell due since; 0
                         sends as fast as TCP allows (default 0)
  --threads T            generator threads (default 1)
  --drain D              longest wait for messages in flight after the end
                         (default 3s)

modes:
  --direct               no relay: each sender writes the same frames into a
                         loopback TCP connection to its receiver
  --idle N               register N clients and hold them without traffic
  --hold D               idle mode: hold for D, then exit (default: until
                         SIGINT or SIGTERM)

relay connection:
  --pop                  announce proof of possession and answer the challenge
  --region ID            fail unless the relay reports this region id
  --tls, --ca-file FILE, --server-name NAME, --insecure
                         TLS, as for vorn-cli
  --connect-timeout D    bound on connecting all clients (default 60s)

a fleet of relays:
  --relay-map FILE       in place of RELAY: the relay map (JSON). Runs --idle N
                         clients of the fleet client homed by latency and
                         --pairs P pairs (default 0) whose receiver is homed on
                         relay i and sender on relay i+1 of the map, sending
                         --rate messages/s (default 100) through the
                         receiver's home for --duration. Reports the homes
                         chosen, each outage seen (a home relay going away:
                         the time until 99% of its clients are registered
                         again, the new-connection rate at each survivor,
                         peak against average), losses per path and between
                         peers whose homes stayed up, and home moves. On
                         loopback each client probes STUN from an address of
                         its own in 127.2.0.0/16.
  --reprobe D            fleet: time between latency probes (default 60s);
                         SIGUSR1 marks the moment an outage is caused (a
                         partition), and outages are measured from it too
  -v, --verbose          fleet: every client's events on standard error

measurement:
  --relay-pid PID        also report the CPU time (user + system, from
                         /proc/PID/stat) the relay process PID used in the
                         measured window, per delivered message

output:
  -q, --quiet            no progress line
)";

// A counter written by one thread and read by others.
struct Relaxed {
  std::atomic<std::uint64_t> v{0};
  // A separate load and store rather than an atomic increment: cheaper, but right for one writer
  // only. Two writers that both read 5 would both store 6.
  void Add(std::uint64_t n) { v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v.load(std::memory_order_relaxed); }
};

// All times in a run count from here. Both ends of a pair live in this process, so a send stamp
// and an arrival time can be subtracted directly.
const Clock::time_point g_base = Clock::now();
std::int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_base).count(); }

// Fleet mode: the time (Now()) of the last SIGUSR1, which an operator sends
// when causing an outage that the clients notice only later (a partition):
// outages are then measured from it too. -1: none.
std::atomic<std::int64_t> g_mark{-1};
extern "C" void OnMarkSignal(int) { g_mark.store(Now()); }

// Filled by Main and not changed once a run begins. Workers and FleetRun keep references to it, so
// it has to outlive them.
struct Config {
  std::string relay;
  std::size_t pairs = 50;
  std::size_t size = 1024;
  std::chrono::nanoseconds duration = 10s;
  std::chrono::nanoseconds warmup = 2s;
  // Zero means unpaced for paired traffic; FleetSender takes it as 100 messages a second.
  double rate = 0;
  unsigned threads = 1;
  std::chrono::nanoseconds drain = 3s;
  bool direct = false;
  std::uint64_t idle = 0;
  std::chrono::nanoseconds hold{0};
  bool quiet = false;
  long relay_pid = 0;
  // What the clients have in common; ClientOptions copies it and adds the relay address and a key
  // for each client.
  Options base;
  std::string relay_map;
  std::chrono::nanoseconds reprobe = 60s;
  bool verbose = false;
};

// The run's schedule, in Now() nanoseconds; fixed before traffic starts.
struct Schedule {
  std::int64_t start = 0;     // senders begin
  std::int64_t measure = 0;   // the measured window begins
  std::int64_t end = 0;       // the window ends and senders stop
};

// Belongs to one worker, whose single thread runs both of its loops, so its fields need no lock.
// Either the two clients or the two connections are set, and the loops tell the modes apart by
// testing the client pointers.
struct Pair {
  std::size_t index = 0;
  PeerKey sender_key{};
  PeerKey receiver_key{};
  std::unique_ptr<Client> sender_client;  // relay mode
  std::unique_ptr<Client> receiver_client;
  std::unique_ptr<FrameConn> sender_conn;  // direct mode
  std::unique_ptr<FrameConn> receiver_conn;
  std::uint64_t sent = 0;
  std::uint64_t next_seq = 0;  // one past the highest sequence number seen
  bool receiver_done = false;
  bool sender_done = false;
};

// The Relaxed counters may be read while the worker runs. The plain counters and the histogram are
// written without synchronisation and may be read from another thread after Join.
struct WorkerStats {
  Relaxed sent_total, received_total, sent_window, received_by_stamp;
  Relaxed senders_done;
  std::uint64_t delivered_window = 0;  // received during the window
  std::uint64_t reordered = 0;
  std::uint64_t misrouted = 0;
  std::uint64_t malformed = 0;
  Histogram latency;  // messages sent in the window
};

// One event loop on one thread. Pairs are added before Start; after that the loop's state is
// touched through Post or by coroutines spawned on io(). The thread ends when guard_ has been
// released and no work is left, so a worker that was started needs CloseAll, or StartTraffic and
// finished loops, before Join can return.
class Worker {
 public:
  Worker(const Config& cfg, const Schedule& sched) : cfg_(cfg), sched_(sched) {}

  asio::io_context& io() { return io_; }
  WorkerStats& stats() { return stats_; }
  std::vector<std::unique_ptr<Pair>>& pairs() { return pairs_; }
  std::vector<std::unique_ptr<Client>>& idle() { return idle_; }

  // The harness measures latency: its loop asks for the short slice the
  // relay's loops ask for, so that it waits for a core as little as they do.
  void Start() {
    thread_ = std::thread([this] {
      (void)RequestTimeSlice(kLoopSlice);
      io_.run();
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Runs `fn` on this worker's thread.
  template <typename F>
  void Post(F fn) {
    asio::post(io_, std::move(fn));
  }

  // Connects the pairs (relay or direct) or the idle clients; calls `done`
  // with the first error, if any, on this worker's thread.
  awaitable<Error> Setup(std::uint64_t idle_count, Relaxed& progress);
  void StartTraffic();
  void CloseAll();

 private:
  awaitable<Error> SetupPairRelay(Pair& p);
  awaitable<Error> SetupPairDirect(Pair& p, tcp::acceptor& acc);
  awaitable<void> SendLoop(Pair& p);
  awaitable<void> ReceiveLoop(Pair& p);
  void OnData(Pair& p, std::span<const std::uint8_t> data, std::int64_t now);
  awaitable<Error> WriteBatch(Pair& p, Bytes bytes) {
    if (p.sender_client) return p.sender_client->WriteFrames(bytes);
    return p.sender_conn->WriteRaw(bytes);
  }

  const Config& cfg_;
  // Held by reference because the times are filled in after the workers are built and before
  // StartTraffic is posted.
  const Schedule& sched_;
  // Declared ahead of the pairs and clients, so it is destroyed after the connections that use it.
  asio::io_context io_{1};
  // Keeps run() from returning while nothing is pending, as between the end of setup and the start
  // of traffic.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::vector<std::unique_ptr<Client>> idle_;
  WorkerStats stats_;
  // A plain bool will do: CloseAll sets it on the worker's thread, where SendLoop reads it.
  bool closing_ = false;
};

Options ClientOptions(const Config& cfg, const Key32& priv) {
  Options o = cfg.base;
  o.relay = cfg.relay;
  o.private_key = priv;
  return o;
}

// Connects the receiver first, then the sender, and fills in the pair after both have succeeded,
// so a failure leaves it empty. The keys are taken before the clients are moved out.
awaitable<Error> Worker::SetupPairRelay(Pair& p) {
  auto rk = protocol::GeneratePrivateKey();
  auto sk = protocol::GeneratePrivateKey();
  if (!rk || !sk) co_return Error::New("generate key failed");
  auto r = co_await Client::Connect(ClientOptions(cfg_, *rk));
  if (!r) co_return Error::Wrap("receiver", r.error());
  auto s = co_await Client::Connect(ClientOptions(cfg_, *sk));
  if (!s) co_return Error::Wrap("sender", s.error());
  p.receiver_key = (*r)->key();
  p.sender_key = (*s)->key();
  p.receiver_client = std::move(*r);
  p.sender_client = std::move(*s);
  co_return Error();
}

awaitable<Error> Worker::SetupPairDirect(Pair& p, tcp::acceptor& acc) {
  // One connection at a time per worker, so the accepted socket is the one
  // just connected.
  boost::system::error_code ec;
  tcp::socket out(io_);
  co_await out.async_connect(acc.local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StreamError(ec, "connect");
  tcp::socket in = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StreamError(ec, "accept");
  // Only fills the key field of the frames, since no relay looks it up: pair 2 gets bytes of 15,
  // and pair 37 gets 260 cut to 4. ReceiveLoop does not compare keys in direct mode.
  for (auto& b : p.receiver_key) b = static_cast<std::uint8_t>(p.index * 7 + 1);
  p.sender_conn = std::make_unique<FrameConn>(NewTcpStream(std::move(out)));
  p.receiver_conn = std::make_unique<FrameConn>(NewTcpStream(std::move(in)));
  co_return Error();
}

// Direct pairs are connected one after another over a listener of this worker. Otherwise
// coroutines connect idle clients, or pairs when idle_count is 0, with at most kWindow running.
// Their errors are collected here, and the first is returned after the running ones have finished.
awaitable<Error> Worker::Setup(std::uint64_t idle_count, Relaxed& progress) {
  if (cfg_.direct) {
    auto acc = ListenTCP(io_, "127.0.0.1:0");
    if (!acc) co_return Error::Wrap("listen", acc.error());
    for (auto& p : pairs_) {
      if (Error e = co_await SetupPairDirect(*p, *acc)) co_return e;
      progress.Add(1);
    }
    co_return Error();
  }
  // Several registrations in flight at once.
  constexpr std::size_t kWindow = 64;
  std::size_t total = idle_count > 0 ? idle_count : pairs_.size();
  // Sized before any coroutine starts, so each can store into its own slot while the vector stays
  // put. Slots whose client failed stay null.
  if (idle_count > 0) idle_.resize(idle_count);
  std::size_t next = 0;
  Error first;
  std::size_t running = 0;
  // Serves as an event, not a clock: it is set to a time that does not come, and a finishing
  // coroutine cancels it to wake the loop below.
  asio::steady_timer wake(io_, Clock::time_point::max());
  // Captures this frame's locals by reference, so Setup must not return while any of these runs;
  // the running count enforces that.
  auto one = [&](std::size_t i) -> awaitable<void> {
    Error e;
    if (idle_count > 0) {
      auto k = protocol::GeneratePrivateKey();
      if (!k) {
        e = k.error();
      } else {
        auto c = co_await Client::Connect(ClientOptions(cfg_, *k));
        if (c) idle_[i] = std::move(*c);
        else e = c.error();
      }
    } else {
      e = co_await SetupPairRelay(*pairs_[i]);
    }
    if (e && !first) first = e;
    if (!e) progress.Add(1);
    --running;
    wake.cancel();
  };
  while (next < total || running > 0) {
    while (running < kWindow && next < total && !first) {
      ++running;
      asio::co_spawn(io_, one(next++), asio::detached);
    }
    // After an error next can stay below total with nothing running. Without this break the loop
    // would wait for a cancel that no coroutine is left to make.
    if (running == 0) break;
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    wake.expires_at(Clock::time_point::max());
  }
  co_return first;
}

// Has to run on the worker's thread, so it is posted. Spawns a pair's receiver before its sender,
// ready for the first frame.
void Worker::StartTraffic() {
  for (auto& p : pairs_) {
    asio::co_spawn(io_, ReceiveLoop(*p), asio::detached);
    asio::co_spawn(io_, SendLoop(*p), asio::detached);
  }
  guard_.reset();
}

// Runs on the worker's thread. The flag stops a sender between writes, and closing the connections
// is what lets the loops finish so that Join can return. The null checks cover pairs that setup
// did not finish.
void Worker::CloseAll() {
  closing_ = true;
  for (auto& p : pairs_) {
    if (p->sender_client) p->sender_client->Close();
    if (p->receiver_client) p->receiver_client->Close();
    if (p->sender_conn) p->sender_conn->stream().Close();
    if (p->receiver_conn) p->receiver_conn->stream().Close();
  }
  for (auto& c : idle_)
    if (c) c->Close();
  // Needed for idle runs and failed setups, where StartTraffic has not released it; releasing it
  // twice does no harm.
  guard_.reset();
}

// Sends the pair's messages from the start until the window ends, closing_ is set or a write
// fails. Frames are built once, back to back in one buffer, and each batch rewrites just the time
// and sequence number in the frames it uses. Unpaced batches are full and held back by the awaited
// write; paced ones carry what is due.
awaitable<void> Worker::SendLoop(Pair& p) {
  const std::size_t frame_len = protocol::kHeaderLen + protocol::kKeyLen + cfg_.size;
  // As many frames as fit in 64 KiB, from 1 to 64. Frames of 1100 bytes give 59, frames of 100
  // bytes would give 655 and are cut to 64, and one larger than 64 KiB still goes alone.
  const std::size_t per_write = std::clamp<std::size_t>(64 * 1024 / frame_len, 1, 64);
  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> zeros(cfg_.size, 0);
  for (std::size_t i = 0; i < per_write; ++i) AppendSendFrame(buf, p.receiver_key, zeros);
  const std::size_t data_off = protocol::kHeaderLen + protocol::kKeyLen;

  // Paced senders start at staggered offsets so they do not all fire at once.
  const double interval_ns = cfg_.rate > 0 ? 1e9 / cfg_.rate : 0;
  // At 100 msg/s the interval is 10 ms, so 4 pairs begin 0, 2.5, 5 and 7.5 ms after the start.
  const std::int64_t first =
      sched_.start + (cfg_.rate > 0 ? static_cast<std::int64_t>(interval_ns * static_cast<double>(p.index) /
                                                                 static_cast<double>(cfg_.pairs))
                                    : 0);
  asio::steady_timer timer(io_);
  auto sleep_until = [&](std::int64_t t) -> awaitable<void> {
    timer.expires_at(g_base + std::chrono::nanoseconds(t));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await sleep_until(first);

  // A paced sender sends what is due at most once a millisecond; what falls
  // due meanwhile goes out together. Its CPU use then follows the rate rather
  // than whatever CPU is free, so it loads the machine as a real sender of
  // that rate would.
  std::int64_t last_batch = first - 1'000'000;
  for (;;) {
    std::int64_t now = Now();
    if (now >= sched_.end || closing_) break;
    std::size_t n = per_write;
    if (cfg_.rate > 0) {
      // Counts the message due at first itself, hence the + 1: with a 10 ms interval, 25 ms after
      // first 3 are due.
      auto due_total = static_cast<std::uint64_t>(static_cast<double>(now - first) / interval_ns) + 1;
      if (due_total <= p.sent || now < last_batch + 1'000'000) {
        // When the next unsent message falls due: with 3 sent at 10 ms apart, first + 30 ms. The
        // sender sleeps to the later of this and the end of the current millisecond, then counts
        // afresh.
        auto next = first + static_cast<std::int64_t>(interval_ns * static_cast<double>(p.sent));
        co_await sleep_until(std::max(next, last_batch + 1'000'000));
        continue;
      }
      // Capped at what the buffer holds. At 5000 msg/s about 5 messages fall due each millisecond
      // and go out as one write.
      n = static_cast<std::size_t>(std::min<std::uint64_t>(due_total - p.sent, per_write));
      // Behind by more than one write: the next write goes at once.
      if (due_total - p.sent <= per_write) last_batch = now;
    }
    // The batch shares one send time, taken before the write, so waiting for the socket counts as
    // latency. With 100 sent and n = 3 the frames carry 100, 101 and 102.
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* d = buf.data() + i * frame_len + data_off;
      std::uint64_t seq = p.sent + i;
      std::memcpy(d, &now, 8);
      std::memcpy(d + 8, &seq, 8);
    }
    Error e = co_await WriteBatch(p, Bytes(buf.data(), n * frame_len));
    if (e) break;
    // Counted after the write has succeeded, so a failed batch adds nothing to the totals that
    // loss is measured against.
    p.sent += n;
    stats_.sent_total.Add(n);
    if (now >= sched_.measure) stats_.sent_window.Add(n);
  }
  p.sender_done = true;
  // Raised after sent_total has its last addition, on errors too, so RunTraffic can wait for all
  // senders before it compares totals.
  stats_.senders_done.Add(1);
}

// Checks and counts one message, for both modes; data is what follows the key. A wrong size is
// rejected before the 16 bytes of time and sequence number are read, and is not counted as
// received.
void Worker::OnData(Pair& p, std::span<const std::uint8_t> data, std::int64_t now) {
  if (data.size() != cfg_.size) {
    ++stats_.malformed;
    return;
  }
  std::int64_t stamp;
  std::uint64_t seq;
  std::memcpy(&stamp, data.data(), 8);
  std::memcpy(&seq, data.data() + 8, 8);
  stats_.received_total.Add(1);
  // With next_seq at 8, a 5 counts as reordered, and so does a second 7. A 10 moves next_seq to
  // 11, and the skipped numbers are not counted here.
  if (seq < p.next_seq) ++stats_.reordered;
  else p.next_seq = seq + 1;
  if (now >= sched_.measure && now < sched_.end) ++stats_.delivered_window;
  // Selected by send time, so warm-up messages that arrive late are left out and window messages
  // that arrive in the drain are kept. This matches sent_window in SendLoop.
  if (stamp >= sched_.measure && stamp < sched_.end) {
    stats_.received_by_stamp.Add(1);
    stats_.latency.Record(now - stamp);
  }
}

// Reads until the connection fails or is closed, which is how StopAll ends it. Frames are checked
// differently in the two modes, then go to OnData without the key.
awaitable<void> Worker::ReceiveLoop(Pair& p) {
  for (;;) {
    if (p.receiver_client) {
      auto m = co_await p.receiver_client->Receive();
      if (!m) break;
      if (m->type != protocol::kRecv) continue;
      if (m->from != p.sender_key) {
        ++stats_.misrouted;
        continue;
      }
      OnData(p, m->data, Now());
    } else {
      auto f = co_await p.receiver_conn->Next();
      if (!f) break;
      // With no relay between, the frame arrives as the SEND it was written as, its payload
      // starting with the key. The length test protects the subspan below.
      if (f->type != protocol::kSend || f->payload.size() < protocol::kKeyLen) {
        ++stats_.malformed;
        continue;
      }
      OnData(p, f->payload.subspan(protocol::kKeyLen), Now());
    }
  }
  p.receiver_done = true;
}

// ---------------------------------------------------------------------------

double CpuSeconds() {
  // Covers the whole process: the generator threads, the main thread and any library threads, in
  // user and kernel mode.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// CPU seconds (user + system) process `pid` has used, from /proc; -1 when
// it cannot be read.
double ProcessCpuSeconds(long pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name, which ends at the last ')': state is
  // field 3, utime 14 and stime 15.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  // p + 2 steps over the bracket and the space to field 3. The eleven starred conversions skip
  // fields 3 to 13 and do not count in the result, so success is exactly 2.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Raises the soft limit on open files to the hard one, as each connection takes a descriptor and
// thousands may be open. A failure is ignored; connecting then fails later if the limit is too
// low.
void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void SleepUntil(std::int64_t t) {
  auto d = t - Now();
  if (d > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d));
}

std::string Us(std::int64_t ns) { return fmt::format("{:.1f}", static_cast<double>(ns) / 1e3); }

struct Workers {
  std::vector<std::unique_ptr<Worker>> list;
  template <typename F>
  std::uint64_t Sum(F f) const {
    std::uint64_t s = 0;
    for (const auto& w : list) s += f(w->stats());
    return s;
  }
};

// Runs Setup on every worker and waits (bounded) for all of them. The state
// is shared with the workers, which may still finish after a time-out.
struct SetupState {
  Relaxed progress;
  // Counts failed workers as well as successful ones, so the wait in SetupAll ends either way.
  std::atomic<unsigned> finished{0};
  std::mutex mu;
  Error first;
};

// Starts the worker threads, so after any return, error or not, the caller has to call StopAll.
// The setup coroutine is queued on a loop before its thread starts, and the calling thread then
// polls every 10 ms until all have finished or the timeout passes.
Error SetupAll(Workers& ws, const Config& cfg, std::uint64_t idle_total, std::uint64_t expect, const char* what) {
  auto st = std::make_shared<SetupState>();
  for (std::size_t i = 0; i < ws.list.size(); ++i) {
    Worker& w = *ws.list[i];
    // The remainder goes to the first workers: 10 clients on 4 workers make 3, 3, 2 and 2.
    std::uint64_t share = idle_total / ws.list.size() + (i < idle_total % ws.list.size() ? 1 : 0);
    // Takes its data as parameters, which the coroutine frame keeps. Captures would live in the
    // lambda object, which is gone before the coroutine finishes.
    auto run = [](Worker& w, std::uint64_t share, std::shared_ptr<SetupState> st) -> awaitable<Error> {
      co_return co_await w.Setup(share, st->progress);
    };
    asio::co_spawn(w.io(), run(w, share, st), [st](std::exception_ptr ex, Error e) {
      if (ex) e = Error::New("setup failed with an exception");
      if (e) {
        std::lock_guard lock(st->mu);
        if (!st->first) st->first = e;
      }
      // Comes after the error is stored, so once the count is complete the first error is in
      // place.
      st->finished.fetch_add(1);
    });
    w.Start();
  }
  auto deadline = Clock::now() + cfg.base.timeout;
  auto last_print = Clock::now();
  while (st->finished.load() < ws.list.size()) {
    if (Clock::now() > deadline) {
      return Error::New(fmt::format("setup: {} of {} {} ready after {}", st->progress.Get(), expect, what,
                                    FormatDuration(cfg.base.timeout)));
    }
    std::this_thread::sleep_for(10ms);
    if (!cfg.quiet && Clock::now() - last_print >= 1s) {
      last_print = Clock::now();
      std::fprintf(stderr, "vorn-bench: %llu/%llu %s ready\n", static_cast<unsigned long long>(st->progress.Get()),
                   static_cast<unsigned long long>(expect), what);
    }
  }
  std::lock_guard lock(st->mu);
  return st->first;
}

// Two passes, so that all workers close at the same time; joining inside the first would make the
// closes wait for one another.
void StopAll(Workers& ws) {
  for (auto& w : ws.list) w->Post([wp = w.get()] { wp->CloseAll(); });
  for (auto& w : ws.list) w->Join();
}

int RunIdle(const Config& cfg) {
  // Signals are taken by this thread only, with sigtimedwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread is created, because new threads inherit the mask and sigwait needs
  // the signals blocked. A signal sent during setup stays pending and ends the hold as soon as it
  // begins.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Schedule sched;
  Workers ws;
  for (unsigned i = 0; i < cfg.threads; ++i) ws.list.push_back(std::make_unique<Worker>(cfg, sched));
  auto t0 = Clock::now();
  Error e = SetupAll(ws, cfg, cfg.idle, cfg.idle, "clients");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::uint64_t registered = 0;
  for (auto& w : ws.list)
    for (auto& c : w->idle())
      if (c) ++registered;
  if (e) {
    std::fprintf(stderr, "vorn-bench: %s\n", e.message().c_str());
    std::printf("{\"mode\":\"idle\",\"clients\":%llu,\"registered\":%llu,\"ok\":false,\"seconds\":%.3f}\n",
                static_cast<unsigned long long>(cfg.idle), static_cast<unsigned long long>(registered), secs);
    std::fflush(stdout);
    StopAll(ws);
    return 1;
  }
  std::printf("vorn-bench: %llu idle clients registered with %s in %.2fs; holding\n",
              static_cast<unsigned long long>(registered), cfg.relay.c_str(), secs);
  std::printf("{\"mode\":\"idle\",\"clients\":%llu,\"registered\":%llu,\"ok\":true,\"seconds\":%.3f}\n",
              static_cast<unsigned long long>(cfg.idle), static_cast<unsigned long long>(registered), secs);
  std::fflush(stdout);
  if (cfg.hold.count() > 0) {
    // Whole seconds and the rest: 1.5 s becomes 1 s and 500,000,000 ns. A signal ends the wait
    // early, and both ways lead to a normal exit.
    timespec ts{static_cast<time_t>(cfg.hold.count() / 1'000'000'000), static_cast<long>(cfg.hold.count() % 1'000'000'000)};
    (void)::sigtimedwait(&set, nullptr, &ts);
  } else {
    int sig = 0;
    (void)::sigwait(&set, &sig);
  }
  StopAll(ws);
  return 0;
}

// Deals the pairs out to workers, connects them, runs warm-up and window while printing progress,
// drains, stops and reports. Counters are read live for progress and the drain; the final figures
// are gathered after StopAll has joined the threads. Returns 1 for a failed setup or for misrouted
// or malformed messages; losses and reordering leave it 0.
int RunTraffic(const Config& cfg) {
  Schedule sched;
  Workers ws;
  unsigned threads = std::max(1u, std::min<unsigned>(cfg.threads, static_cast<unsigned>(cfg.pairs)));
  for (unsigned i = 0; i < threads; ++i) ws.list.push_back(std::make_unique<Worker>(cfg, sched));
  for (std::size_t i = 0; i < cfg.pairs; ++i) {
    auto p = std::make_unique<Pair>();
    p->index = i;
    ws.list[i % threads]->pairs().push_back(std::move(p));
  }
  if (Error e = SetupAll(ws, cfg, 0, cfg.pairs, "pairs")) {
    std::fprintf(stderr, "vorn-bench: %s\n", e.message().c_str());
    StopAll(ws);
    return 1;
  }

  // The 20 ms lead leaves time for the posted StartTraffic to reach the workers. By default
  // measure is start + 2 s and end is start + 12 s. The post comes after these writes, so the
  // workers see them.
  sched.start = Now() + 20'000'000;
  sched.measure = sched.start + cfg.warmup.count();
  sched.end = sched.measure + cfg.duration.count();
  for (auto& w : ws.list) w->Post([wp = w.get()] { wp->StartTraffic(); });

  const char* mode = cfg.direct ? "direct" : "relay";
  auto sum_recv = [&] { return ws.Sum([](WorkerStats& s) { return s.received_total.Get(); }); };
  auto sum_sent = [&] { return ws.Sum([](WorkerStats& s) { return s.sent_total.Get(); }); };

  // Progress once a second until the window ends.
  double cpu0 = 0, cpu1 = 0, rcpu0 = -1, rcpu1 = -1;
  bool cpu_started = false;
  std::uint64_t last_recv = 0, last_sent = 0;
  std::int64_t tick = sched.start;
  while (tick < sched.end) {
    std::int64_t next = std::min(tick + 1'000'000'000, sched.end);
    // True in the step where the window opens. With 2.5 s of warm-up that is the third: it sleeps
    // to 2.5 s for the reading, then on to 3 s.
    if (!cpu_started && next > sched.measure) {
      SleepUntil(sched.measure);
      cpu0 = CpuSeconds();
      if (cfg.relay_pid > 0) rcpu0 = ProcessCpuSeconds(cfg.relay_pid);
      cpu_started = true;
    }
    SleepUntil(next);
    std::uint64_t r = sum_recv(), s = sum_sent();
    double secs = static_cast<double>(next - tick) / 1e9;
    if (!cfg.quiet) {
      bool warm = next <= sched.measure;
      std::fprintf(stderr, "vorn-bench: %s %5.1fs %-7s delivered %10.0f msg/s %8.2f MB/s  sent %10.0f msg/s\n", mode,
                   static_cast<double>(next - sched.start) / 1e9, warm ? "warmup" : "measure",
                   static_cast<double>(r - last_recv) / secs,
                   static_cast<double>(r - last_recv) * static_cast<double>(cfg.size) / 1e6 / secs,
                   static_cast<double>(s - last_sent) / secs);
    }
    last_recv = r;
    last_sent = s;
    tick = next;
  }
  cpu1 = CpuSeconds();
  if (cfg.relay_pid > 0) rcpu1 = ProcessCpuSeconds(cfg.relay_pid);

  // Drain: wait until every sender has finished its last write, then for
  // what is in flight: until everything sent has arrived, nothing has
  // arrived for half a second, or the drain time is up.
  auto drain_end = Clock::now() + cfg.drain;
  auto senders_done = [&] { return ws.Sum([](WorkerStats& s) { return s.senders_done.Get(); }); };
  while (senders_done() < cfg.pairs && Clock::now() < drain_end) std::this_thread::sleep_for(1ms);
  auto last_change = Clock::now();
  std::uint64_t seen = sum_recv();
  while (Clock::now() < drain_end) {
    std::uint64_t r = sum_recv();
    if (r >= sum_sent()) break;
    if (r != seen) {
      seen = r;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > 500ms) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  StopAll(ws);

  Histogram lat;
  std::uint64_t sent_window = 0, recv_by_stamp = 0, delivered = 0, reordered = 0, misrouted = 0, malformed = 0,
                sent_total = 0, recv_total = 0;
  for (auto& w : ws.list) {
    WorkerStats& s = w->stats();
    lat.Merge(s.latency);
    sent_window += s.sent_window.Get();
    recv_by_stamp += s.received_by_stamp.Get();
    delivered += s.delivered_window;
    reordered += s.reordered;
    misrouted += s.misrouted;
    malformed += s.malformed;
    sent_total += s.sent_total.Get();
    recv_total += s.received_total.Get();
  }
  const double secs = static_cast<double>(cfg.duration.count()) / 1e9;
  const double msgs = static_cast<double>(delivered) / secs;
  const double mbs = msgs * static_cast<double>(cfg.size) / 1e6;
  // Both sides go by send stamp, so 1000 sent in the window and 990 of them received make 10 lost.
  // Without the test the unsigned difference could wrap.
  const std::uint64_t lost = sent_window > recv_by_stamp ? sent_window - recv_by_stamp : 0;
  const double loss = sent_window ? static_cast<double>(lost) / static_cast<double>(sent_window) : 0;
  const double cpu = cpu1 - cpu0;
  // -1 stands for no reading; if either end is missing, the relay line is left out and the JSON
  // figures are 0.
  const bool have_rcpu = rcpu0 >= 0 && rcpu1 >= 0;
  const double rcpu = have_rcpu ? rcpu1 - rcpu0 : 0;
  // Nanoseconds of relay CPU per delivered message.
  const double rcpu_ns = have_rcpu && delivered ? rcpu * 1e9 / static_cast<double>(delivered) : 0;

  std::string pace = cfg.rate > 0 ? fmt::format("{:.0f} msg/s per sender", cfg.rate) : "unpaced";
  std::printf("vorn-bench %s%s%s: %zu pairs, %zu-byte messages, %s after %s warm-up, %s, %u thread%s\n", mode,
              cfg.direct ? "" : " ", cfg.direct ? "" : cfg.relay.c_str(), cfg.pairs, cfg.size,
              FormatDuration(cfg.duration).c_str(), FormatDuration(cfg.warmup).c_str(), pace.c_str(), threads,
              threads == 1 ? "" : "s");
  std::printf("  delivered  %.0f msg/s, %.2f MB/s payload\n", msgs, mbs);
  std::printf("  sent       %.0f msg/s\n", static_cast<double>(sent_window) / secs);
  std::printf("  lost       %llu of %llu sent in the window (%.4f%%), reordered %llu\n",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(sent_window), 100 * loss,
              static_cast<unsigned long long>(reordered));
  std::printf("  latency    p50 %sus  p90 %sus  p99 %sus  max %sus\n", Us(lat.Quantile(0.5)).c_str(),
              Us(lat.Quantile(0.9)).c_str(), Us(lat.Quantile(0.99)).c_str(), Us(lat.max()).c_str());
  std::printf("  cpu        %.2fs in the window (%.0f%% of one core)\n", cpu, 100 * cpu / secs);
  if (have_rcpu) {
    std::printf("  relay cpu  %.2fs in the window (%.0f%% of one core), %.0f ns per delivered message\n", rcpu,
                100 * rcpu / secs, rcpu_ns);
  }
  if (misrouted || malformed) {
    std::printf("  WARNING    %llu misrouted, %llu malformed messages\n", static_cast<unsigned long long>(misrouted),
                static_cast<unsigned long long>(malformed));
  }
  std::printf(
      "{\"mode\":\"%s\",\"pairs\":%zu,\"size\":%zu,\"duration_s\":%.3f,\"warmup_s\":%.3f,\"rate_per_sender\":%.0f,"
      "\"threads\":%u,\"sent\":%llu,\"delivered\":%llu,\"msgs_per_s\":%.1f,\"mb_per_s\":%.3f,\"lost\":%llu,"
      "\"loss_ratio\":%.6f,\"reordered\":%llu,\"misrouted\":%llu,\"malformed\":%llu,\"p50_us\":%s,\"p90_us\":%s,"
      "\"p99_us\":%s,\"max_us\":%s,\"cpu_s\":%.3f,\"cpu_util\":%.3f,\"sent_total\":%llu,\"received_total\":%llu,"
      "\"relay_cpu_s\":%.3f,\"relay_cpu_ns_per_msg\":%.1f}\n",
      mode, cfg.pairs, cfg.size, secs, static_cast<double>(cfg.warmup.count()) / 1e9, cfg.rate, threads,
      static_cast<unsigned long long>(sent_window), static_cast<unsigned long long>(delivered), msgs, mbs,
      static_cast<unsigned long long>(lost), loss, static_cast<unsigned long long>(reordered),
      static_cast<unsigned long long>(misrouted), static_cast<unsigned long long>(malformed),
      Us(lat.Quantile(0.5)).c_str(), Us(lat.Quantile(0.9)).c_str(), Us(lat.Quantile(0.99)).c_str(),
      Us(lat.max()).c_str(), cpu, cpu / secs, static_cast<unsigned long long>(sent_total),
      static_cast<unsigned long long>(recv_total), rcpu, rcpu_ns);
  std::fflush(stdout);
  return misrouted || malformed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Fleet mode (--relay-map): clients of the fleet client, some homed by
// latency (--idle N), some in pairs whose two ends are placed on different
// homes (--pairs P: the receiver of pair i on relay i, its sender on relay
// i+1, in map order), the sender reaching the receiver through the
// receiver's home. It records every home change and connection attempt,
// so an outage that the operator causes meanwhile (a relay killed,
// restarted) is measured from the clients' side.

struct FleetTrack {
  std::string home;  // "" while failing over
  std::string best;  // the lowest-latency relay of its first probe
  bool pinned = false;
  bool lost_ever = false;
  std::optional<std::size_t> down;  // index into FleetRun::downs
  std::string left_by_choice;  // the home it last left by choice, since its last loss
  bool flapped = false;
};

// One client losing its home once. back stays -1 until the client has a home again, on the same
// relay or another.
struct FleetDown {
  std::string region;
  std::size_t client = 0;
  std::int64_t lost = 0;
  std::int64_t back = -1;
};

struct FleetPair {
  std::size_t sender = 0, receiver = 0;  // client indexes
  std::string path;
  std::uint64_t sent = 0, send_errors = 0, received = 0;
};

// Shared between the main thread, which runs FleetMain on io, and the client threads. The vectors
// that coroutines refer into are filled before those coroutines start, since growth would move
// their elements.
struct FleetRun {
  const Config& cfg;
  RelayMap map;
  asio::io_context io{1};  // the orchestration, on the main thread
  // The clients' event loops, one per generator thread; client i (and both
  // ends of a pair) belong to one of them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  // Clients now being started. Atomic, as their completion handlers run on the client loops while
  // FleetMain polls it.
  std::atomic<int> running{0};
  // Guards everything below, written from the clients' threads.
  std::mutex mu;
  std::vector<std::unique_ptr<FleetClient>> clients;
  std::vector<FleetTrack> tracks;
  std::vector<FleetPair> pairs;
  std::map<std::string, std::vector<std::int64_t>> connecting;  // attempts by region
  std::vector<FleetDown> downs;
  std::map<std::string, std::uint64_t> voluntary;  // "from->to"
  Error setup_error;
  std::size_t started = 0;
  std::map<std::string, std::size_t> homes_start;
  std::size_t on_best_start = 0;
  std::int64_t begin = 0, finished = 0;
  double setup_s = 0;

  explicit FleetRun(const Config& c) : cfg(c) {}
  std::size_t LoopOf(std::size_t i) const {
    // Both ends of a pair share a slot: with 10 idle clients, clients 10 and 11 get slot 0, and 12
    // and 13 get slot 1. With 4 loops idle client 9 runs on loop 1.
    std::size_t slot = i < cfg.idle ? i : (i - cfg.idle) / 2;
    return slot % loops.size();
  }

  // Called for the events of client i, possibly on several threads at once, hence the lock. Keeps
  // three kinds of history: connection attempts, losses with their recovery, and moves made
  // without a loss.
  void OnEvent(std::size_t i, const FleetEvent& ev) {
    std::int64_t now = Now();
    std::lock_guard lock(mu);
    if (cfg.verbose) {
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
        t.lost_ever = true;
        t.home.clear();
        t.left_by_choice.clear();
        downs.push_back({ev.region, i, now, -1});
        // An index, not a pointer, because downs grows as other clients lose their homes.
        t.down = downs.size() - 1;
        break;
      case FleetEvent::Kind::kHome:
        // A home after a loss closes that outage and is not a move by choice, even when it is a
        // different relay.
        if (t.down) {
          downs[*t.down].back = now;
          t.down.reset();
        } else if (!t.home.empty() && t.home != ev.region) {
          ++voluntary[t.home + "->" + ev.region];
          // Back by choice to the relay it left by choice, with no loss
          // between: flapping.
          if (ev.region == t.left_by_choice) t.flapped = true;
          // After a move from a to b this holds a, so a later move from b to a is flagged; a move
          // on to c makes it b.
          t.left_by_choice = t.home;
        }
        t.home = ev.region;
        break;
      default:
        break;
    }
  }
};

// Decides from the STUN addresses whether the relays are on this machine. A host name is not
// resolved and gives false, like an address that does not parse.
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
  o.connect_timeout = std::min<Clock::duration>(run.cfg.base.timeout, 10s);
  o.reprobe_interval = run.cfg.reprobe;
  o.pinned_home = pinned;
  // Relays answer each source address at a limited STUN rate: on loopback
  // every client probes from an address of its own.
  if (loopback) o.probe.local_address = fmt::format("127.2.{}.{}", i / 250, i % 250 + 1);
  // The lock is taken after this wait, not across it: OnEvent needs it, and a coroutine should not
  // hold a mutex while suspended.
  auto c = co_await FleetClient::Start(o, [&run, i](const FleetEvent& ev) { run.OnEvent(i, ev); });
  std::lock_guard lock(run.mu);
  if (!c) {
    if (!run.setup_error) run.setup_error = Error::Wrap(fmt::format("client {}", i), c.error());
    co_return;
  }
  if (auto f = Fastest((*c)->last_probe())) run.tracks[i].best = o.map.relays[*f].region;
  run.clients[i] = std::move(*c);
  ++run.started;
}

// Sends at a fixed rate until stop is set, to the relay where the receiver has its home. While the
// receiver has none, the last known region is kept, and a send refused with an error is counted
// apart from the sent ones.
awaitable<void> FleetSender(FleetRun& run, FleetPair& p) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  const double rate = run.cfg.rate > 0 ? run.cfg.rate : 100;
  std::vector<std::uint8_t> data(run.cfg.size, 0);
  FleetClient& s = *run.clients[p.sender];
  FleetClient& r = *run.clients[p.receiver];
  std::string region = r.home() ? r.home()->region : "";
  const PeerKey to = r.key();
  auto next = Clock::now();
  for (std::uint64_t seq = 0; !run.stop; ++seq) {
    // The receiver tells its peers where it is; here the bench reads it.
    if (r.home()) region = r.home()->region;
    std::int64_t now = Now();
    std::memcpy(data.data(), &seq, 8);
    std::memcpy(data.data() + 8, &now, 8);
    Error e = co_await s.Send(to, region, data);
    if (e) ++p.send_errors;
    else ++p.sent;
    // Steps from the planned time, not from the present, so a slow send is made up for. At 100
    // msg/s the step is 10 ms.
    next += std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
    t.expires_at(next);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> FleetReceiver(FleetRun& run, FleetPair& p) {
  FleetClient& r = *run.clients[p.receiver];
  const PeerKey from = run.clients[p.sender]->key();
  for (;;) {
    auto m = co_await r.Receive();
    if (!m) co_return;
    if (m->type == protocol::kRecv && m->from == from) ++p.received;
  }
}

// Orchestrates the run on the main thread: starts the clients, prints their homes, starts the
// pairs' coroutines, shows progress, then stops the senders, waits for the drain and posts the
// closes. On a setup error it returns early and RunFleet cleans up.
awaitable<void> FleetMain(FleetRun& run) {
  auto ex = co_await asio::this_coro::executor;
  const Config& cfg = run.cfg;
  const std::size_t n_relays = run.map.relays.size();
  // A pair takes two clients, numbered after the idle ones: 10 idle and 3 pairs make 16, with pair
  // 0 at 10 and 11.
  const std::size_t total = cfg.idle + 2 * cfg.pairs;
  run.clients.resize(total);
  run.tracks.resize(total);
  const bool loopback = AllLoopback(run.map);
  asio::steady_timer t(ex);
  auto sleep = [&](Clock::duration d) -> awaitable<void> {
    t.expires_after(d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  // Start: a window of clients at a time.
  const auto t0 = Clock::now();
  std::size_t launched = 0;
  while (launched < total || run.running > 0) {
    auto failed = [&] {
      std::lock_guard lock(run.mu);
      return static_cast<bool>(run.setup_error);
    };
    while (run.running < 64 && launched < total && !failed()) {
      std::size_t i = launched++;
      std::optional<std::string> pinned;
      if (i >= cfg.idle) {
        std::size_t pair = (i - cfg.idle) / 2;
        bool sender = (i - cfg.idle) % 2 == 1;
        // With 3 relays, pair 2 has its receiver on relay 2 and its sender on relay 0, as (2 + 1)
        // % 3 wraps round.
        pinned = run.map.relays[(pair + (sender ? 1 : 0)) % n_relays].region;
        run.tracks[i].pinned = true;
      }
      ++run.running;
      asio::co_spawn(*run.loops[run.LoopOf(i)], FleetStartOne(run, i, pinned, loopback),
                     [&run](std::exception_ptr) { --run.running; });
    }
    // After a failure nothing new is started, so launched may never reach total; leave once the
    // running ones are done.
    if (failed() && run.running == 0) break;
    co_await sleep(5ms);
  }
  {
    std::lock_guard lock(run.mu);
    if (run.setup_error) co_return;
  }
  run.setup_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Held until the pairs' coroutines have been spawned, with no co_await in between. Events from
  // the client threads wait meanwhile, so the homes printed and the path labels belong to one
  // moment.
  std::unique_lock lock(run.mu);
  std::map<std::string, std::size_t> homes;
  std::size_t on_best = 0;
  for (std::size_t i = 0; i < cfg.idle; ++i) {
    ++homes[run.tracks[i].home];
    if (run.tracks[i].home == run.tracks[i].best) ++on_best;
  }
  std::string homes_text;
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
  // A second loop, because the coroutines keep references into run.pairs and another push_back
  // could move the elements.
  for (auto& p : run.pairs) {
    // The loop of the receiver is the sender's as well, so the pair's counters are written by one
    // thread and need no lock.
    auto& loop = *run.loops[run.LoopOf(p.receiver)];
    asio::co_spawn(loop, FleetReceiver(run, p), asio::detached);
    asio::co_spawn(loop, FleetSender(run, p), asio::detached);
  }
  lock.unlock();
  const std::int64_t begin = Now();
  run.begin = begin;
  const std::int64_t end = begin + cfg.duration.count();
  while (Now() < end) {
    co_await sleep(std::min<Clock::duration>(1s, std::chrono::nanoseconds(end - Now())));
    if (cfg.quiet) continue;
    std::map<std::string, std::size_t> h;
    {
      std::lock_guard l(run.mu);
      for (const auto& tr : run.tracks) ++h[tr.home];
    }
    std::string line;
    for (const auto& r : run.map.relays) line += fmt::format(" {}={}", r.region, h[r.region]);
    std::fprintf(stderr, "vorn-bench: fleet %5.1fs homes%s failing-over=%zu\n",
                 static_cast<double>(Now() - begin) / 1e9, line.c_str(), h[""]);
  }
  run.stop = true;
  co_await sleep(cfg.drain);
  run.finished = Now();
  // Each client is closed on its own loop.
  for (std::size_t i = 0; i < run.clients.size(); ++i) {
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
  auto homes = run.homes_start;
  const std::size_t on_best = run.on_best_start;

  // Outages: home losses of one relay, each within 3 s of the one before
  // (the clients of a silent relay notice it over a few seconds).
  std::vector<FleetDown> downs = run.downs;
  std::sort(downs.begin(), downs.end(), [](const FleetDown& a, const FleetDown& b) { return a.lost < b.lost; });
  std::string outages_json;
  std::vector<bool> used(downs.size(), false);
  for (std::size_t i = 0; i < downs.size(); ++i) {
    if (used[i]) continue;
    std::vector<std::int64_t> took;
    std::int64_t first = downs[i].lost, last_back = first, chain = first;
    bool all_back = true;
    // chain moves with each loss found: losses of one relay at 0, 2 and 4 s are one outage, and
    // one at 8 s starts another. Losses of other relays in between are passed over and keep their
    // own outage.
    for (std::size_t j = i; j < downs.size() && downs[j].lost - chain < 3'000'000'000; ++j) {
      if (used[j] || downs[j].region != downs[i].region) continue;
      used[j] = true;
      chain = downs[j].lost;
      if (downs[j].back < 0) {
        all_back = false;
        // Sorts a client that did not come back to the end; secs turns it into -1, printed as
        // never.
        took.push_back(std::numeric_limits<std::int64_t>::max());
      } else {
        took.push_back(downs[j].back - first);
        last_back = std::max(last_back, downs[j].back);
      }
    }
    std::sort(took.begin(), took.end());
    // Index of the 99th percentile, rounded up: 200 clients give 198 - 1 = 197, and 10 clients
    // give 9, the last.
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
    // The mark counts when it came less than 30 s before the first loss. With the mark at 10 s,
    // the loss at 12 s and t99 of 1.5 s, t99_mark is 3.5 s.
    if (mark >= 0 && mark <= first && first - mark < 30'000'000'000 && t99 >= 0) {
      t99_mark = t99 + static_cast<double>(first - mark) / 1e9;
      std::printf("    from the SIGUSR1 mark at %.2fs: first loss after %.2fs, 99%% registered again after %.2fs\n",
                  static_cast<double>(mark - begin) / 1e9, static_cast<double>(first - mark) / 1e9, t99_mark);
    }
    std::string surv_json;
    // At least 100 ms, so the average does not divide by zero when no client came back.
    const std::int64_t window = std::max<std::int64_t>(last_back - first, 100'000'000);
    for (const auto& [region, times] : run.connecting) {
      if (region == downs[i].region) continue;
      // A window of 2.5 s gives 26 bins; the extra one takes an attempt exactly at the end.
      std::vector<std::uint64_t> bins(static_cast<std::size_t>(window / 100'000'000) + 1, 0);
      std::uint64_t n = 0;
      for (std::int64_t ts : times) {
        if (ts < first || ts > first + window) continue;
        ++bins[static_cast<std::size_t>((ts - first) / 100'000'000)];
        ++n;
      }
      if (n < 10) continue;
      // Times 10 turns a 100 ms bin into a rate: 40 in the fullest is 400/s. With 200 attempts in
      // 2 s the average is 100/s and the ratio 4.00.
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
    std::uint64_t lost = p.sent > p.received ? p.sent - p.received : 0;
    // One loss at either end puts the pair's whole traffic in the second group, including what it
    // sent while both homes were up.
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

// Builds the event loops and their threads, runs FleetMain to its end on this thread, then shuts
// the loops down and reports. Returns 1 for a bad map, too few relays or a failed start; outages
// and losses do not change the result.
int RunFleet(const Config& cfg) {
  auto map = ReadRelayMap(cfg.relay_map);
  if (!map) {
    std::fprintf(stderr, "vorn-bench: %s\n", map.error().message().c_str());
    return 1;
  }
  if (cfg.pairs > 0 && map->relays.size() < 2) {
    std::fprintf(stderr, "vorn-bench: --pairs needs at least two relays in the map\n");
    return 1;
  }
  struct sigaction mark {};
  mark.sa_handler = OnMarkSignal;
  sigemptyset(&mark.sa_mask);
  mark.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &mark, nullptr);
  FleetRun run(cfg);
  run.map = std::move(*map);
  for (unsigned t = 0; t < std::max(1u, cfg.threads); ++t) {
    run.loops.push_back(std::make_unique<asio::io_context>(1));
    run.guards.push_back(asio::make_work_guard(*run.loops.back()));
  }
  for (auto& l : run.loops) run.threads.emplace_back([lp = l.get()] { lp->run(); });
  bool done = false;
  // An exception in FleetMain ends the loop below like a normal finish and is reported as a setup
  // error. done needs no atomic, since io runs on this thread alone.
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
  // Guards first, then stop, then join: stop ends run() even with work still queued, and after the
  // joins run can be read without its lock.
  for (auto& g : run.guards) g.reset();
  for (auto& l : run.loops) l->stop();
  for (auto& t : run.threads) t.join();
  if (run.setup_error) {
    std::fprintf(stderr, "vorn-bench: %s (%zu clients started)\n", run.setup_error.message().c_str(), run.started);
    run.clients.clear();
    return 1;
  }
  FleetReport(run);
  run.clients.clear();
  return 0;
}

// Returns 2, which a script can tell from the 1 of a failed run. The views are printed with a
// length, since a string_view need not end in a zero byte.
int BadUsage(std::string_view msg) {
  std::fprintf(stderr, "vorn-bench: %.*s\n\n%.*s", static_cast<int>(msg.size()), msg.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

int Main(int argc, char** argv) {
  // Looked for before parsing, so that help is printed even when other arguments are invalid.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  auto args = Args::Parse(argc, argv, 1,
                          {{"pairs"}, {"size"}, {"duration"}, {"warmup"}, {"rate"}, {"threads"}, {"drain"},
                           {"direct", 0, true}, {"idle"}, {"hold"}, {"pop", 0, true}, {"region"}, {"tls", 0, true},
                           {"ca-file"}, {"server-name"}, {"insecure", 0, true}, {"connect-timeout"},
                           {"quiet", 'q', true}, {"relay-pid"}, {"relay-map"}, {"reprobe"}, {"verbose", 'v', true}});
  if (!args) return BadUsage(args.error().message());
  Config cfg;
  auto pairs = args->Uint("pairs", 50);
  auto size = args->Uint("size", 1024);
  auto duration = args->Duration("duration", 10s);
  auto warmup = args->Duration("warmup", 2s);
  auto rate = args->Double("rate", 0);
  auto threads = args->Uint("threads", 1);
  auto drain = args->Duration("drain", 3s);
  auto idle = args->Uint("idle", 0);
  auto hold = args->Duration("hold", 0s);
  auto timeout = args->Duration("connect-timeout", 60s);
  auto relay_pid = args->Uint("relay-pid", 0);
  auto reprobe = args->Duration("reprobe", 60s);
  // Collects pointers to the errors, null for options that parsed. The first one is reported, and
  // the values are read after this loop, when they are known to exist.
  for (const Error* e : {pairs ? nullptr : &pairs.error(), size ? nullptr : &size.error(),
                         duration ? nullptr : &duration.error(), warmup ? nullptr : &warmup.error(),
                         rate ? nullptr : &rate.error(), threads ? nullptr : &threads.error(),
                         drain ? nullptr : &drain.error(), idle ? nullptr : &idle.error(), hold ? nullptr : &hold.error(),
                         timeout ? nullptr : &timeout.error(), relay_pid ? nullptr : &relay_pid.error(),
                         reprobe ? nullptr : &reprobe.error()}) {
    if (e) return BadUsage(e->message());
  }
  cfg.pairs = *pairs;
  cfg.size = *size;
  cfg.duration = *duration;
  cfg.warmup = *warmup;
  cfg.rate = *rate;
  cfg.threads = static_cast<unsigned>(*threads);
  cfg.drain = *drain;
  cfg.direct = args->Has("direct");
  cfg.idle = *idle;
  cfg.hold = *hold;
  cfg.quiet = args->Has("quiet");
  cfg.relay_pid = static_cast<long>(*relay_pid);
  cfg.base.pop = args->Has("pop");
  cfg.base.region = args->Get("region");
  cfg.base.tls.ca_file = args->Get("ca-file").value_or("");
  cfg.base.tls.server_name = args->Get("server-name").value_or("");
  cfg.base.tls.insecure = args->Has("insecure");
  // Giving any of the TLS options turns TLS on, even without --tls.
  cfg.base.tls.enabled =
      args->Has("tls") || !cfg.base.tls.ca_file.empty() || !cfg.base.tls.server_name.empty() || cfg.base.tls.insecure;
  cfg.base.timeout = *timeout;
  cfg.relay_map = args->Get("relay-map").value_or("");
  cfg.reprobe = *reprobe;
  cfg.verbose = args->Has("verbose");
  // Fleet options are checked on their own, since defaults and limits differ: here --pairs may be
  // 0, and drain defaults to 1 s.
  if (!cfg.relay_map.empty()) {
    if (!args->Has("pairs")) cfg.pairs = 0;
    if (cfg.pairs > 5000) return BadUsage("--pairs must be between 0 and 5000");
    if (cfg.idle + cfg.pairs == 0) return BadUsage("--relay-map needs --idle N or --pairs P");
    if (cfg.idle + 2 * cfg.pairs > 15000) return BadUsage("at most 15000 fleet clients");
    if (!args->positional().empty()) return BadUsage("give RELAY or --relay-map, not both");
    if (cfg.direct) return BadUsage("--direct and --relay-map exclude each other");
    if (args->Has("region")) return BadUsage("--region comes from the relay map with --relay-map");
    if (cfg.size < 16 || cfg.size > protocol::kMaxRecvData) return BadUsage("--size must be between 16 and 65503");
    if (cfg.duration.count() <= 0) return BadUsage("--duration must be positive");
    if (!args->Has("drain")) cfg.drain = 1s;
    ::signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    return RunFleet(cfg);
  }

  if (cfg.pairs == 0 || cfg.pairs > 5000) return BadUsage("--pairs must be between 1 and 5000");
  // The lower bound is the 8-byte time and the 8-byte sequence number at the front of a message.
  if (cfg.size < 16 || cfg.size > protocol::kMaxRecvData) return BadUsage("--size must be between 16 and 65503");
  if (cfg.duration.count() <= 0) return BadUsage("--duration must be positive");
  if (cfg.threads == 0 || cfg.threads > 64) return BadUsage("--threads must be between 1 and 64");
  if (cfg.base.timeout.count() <= 0) return BadUsage("--connect-timeout must be positive");
  if (cfg.direct && cfg.idle) return BadUsage("--direct and --idle exclude each other");
  if (args->positional().size() > 1) return BadUsage("expected at most one RELAY address");
  if (!args->positional().empty()) cfg.relay = args->positional()[0];
  if (!cfg.direct && cfg.relay.empty()) return BadUsage("a RELAY address is required (or --direct)");

  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  // Idle mode wins when both --idle and --pairs are given; the pairs are then not used.
  if (cfg.idle > 0) return RunIdle(cfg);
  return RunTraffic(cfg);
}

}  // namespace
}  // namespace vorn::programs

int main(int argc, char** argv) { return vorn::programs::Main(argc, argv); }
