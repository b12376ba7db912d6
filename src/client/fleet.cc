#include "client/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/channel.hpp>
#include <cmath>
#include <map>
#include <random>

#include "common/format.h"
#include "common/log.h"
#include "protocol/pop.h"

namespace vorn::client {

Clock::duration FullJitterBackoff(int attempt, Clock::duration first, Clock::duration cap, double u) {
  double ceiling = std::min(static_cast<double>(cap.count()),
                            static_cast<double>(first.count()) * std::ldexp(1.0, std::clamp(attempt, 0, 60)));
  u = std::clamp(u, 0.0, 1.0);
  return Clock::duration(static_cast<Clock::rep>(u * ceiling));
}

bool ClearlyBetter(std::optional<Clock::duration> candidate, std::optional<Clock::duration> home, double ratio,
                   Clock::duration margin) {
  if (!candidate) return false;
  if (!home) return true;
  return static_cast<double>(candidate->count()) < static_cast<double>(home->count()) * ratio &&
         *home - *candidate >= margin;
}

namespace {

// One open connection to a relay.
struct Conn {
  explicit Conn(asio::any_io_executor ex)
      : turn(ex, Clock::time_point::max()), watch(ex, Clock::time_point::max()) {}
  RelayInfo relay;
  std::size_t index = 0;       // the relay's entry in the map
  std::unique_ptr<Client> client;
  std::string endpoint;        // the relay's resolved address, "ip:port"
  Clock::time_point last_used;  // the application's last frame either way
  Clock::time_point last_rx;    // the last frame from the relay
  Clock::time_point last_ping;  // when the last keepalive PING was written
  // The quiet time before the next PING: keepalive_interval, except before
  // the first PING, when it is a random part of it (see Watch).
  Clock::duration ping_after{};
  bool closing = false;         // given up: its reader and watchdog end quietly
  bool timed_out = false;       // given up by the watchdog for lack of time
  // Writers take turns: `writing` while one writes (since write_started);
  // the others wait on `turn`, cancelled when it is done.
  bool writing = false;
  Clock::time_point write_started;
  asio::steady_timer turn;
  asio::steady_timer watch;  // the watchdog's wait
  // A keepalive PING is queued or being written; the watchdog then waits
  // for it (the PING task wakes it) rather than for the next interval.
  bool pinging = false;
  bool delivering = false;   // the reader waits for the application to take a frame
  // PINGs written and PONGs read, both counted exactly (the relay answers
  // PINGs in order); a Flush waits until `pongs` reaches the number of its
  // own PING. A PONG the relay dropped leaves `pongs` behind for good; see
  // FleetClient::Flush for how a Flush still gets its answer.
  std::uint64_t pings = 0;
  std::uint64_t pongs = 0;
};

// Where a relay stands for Send: failed attempts in a row and when the
// next may be made.
struct RelayState {
  int failures = 0;
  Clock::time_point retry_at;
  Error last;
};

using Channel = asio::experimental::channel<void(boost::system::error_code, FleetMessage)>;

}  // namespace

class FleetClient::Impl {
 public:
  Impl(asio::any_io_executor ex, FleetOptions o, EventHandler h)
      : opts(std::move(o)),
        on_event(std::move(h)),
        ex(ex),
        queue(ex, std::max<std::size_t>(1, opts.receive_queue)),
        wake(ex),
        backoff(ex),
        flushed(ex, Clock::time_point::max()),
        home_set(ex, Clock::time_point::max()),
        rng(std::random_device{}()) {}

  FleetOptions opts;
  EventHandler on_event;
  asio::any_io_executor ex;
  PeerKey key{};
  std::vector<ProbeResult> probe;
  std::string public_addr;
  // Every open connection, by relay: its index in the map (addresses are
  // unique in a parsed map; the index also keeps apart two entries of a
  // map built in code that name one relay). One per region is the rule
  // (SetHome closes the others of the home's region, ConnFor reuses an open
  // one or waits for one being made): the relays of a region share their
  // clients' keys, so a second registration there replaces the first.
  std::map<std::size_t, std::shared_ptr<Conn>> conns;
  std::shared_ptr<Conn> home;                          // one of conns, or null while failing over
  Channel queue;
  asio::steady_timer wake;     // the manager's wait; cancelled to wake it
  asio::steady_timer backoff;  // the failover's back-off
  // Never expires: every waiting Flush waits on it (with a deadline of its
  // own) and it is cancelled to wake them all, on a PONG, a PING written
  // for a Flush, or a connection ended.
  asio::steady_timer flushed;
  asio::steady_timer home_set;  // cancelled when a home is set (or on Close)
  bool home_failed = false;
  std::map<std::size_t, RelayState> backoffs;  // Send's back-off, by relay
  bool probing = false;                         // a re-probe round is running
  bool handler_threw = false;                   // the event handler's first exception is logged
  std::string lost_region;
  std::size_t lost_index = 0;  // the lost home's relay
  bool closed = false;
  // Connections being made, by relay: later callers wait for the first.
  struct Opening {
    explicit Opening(asio::any_io_executor ex) : done(ex, Clock::time_point::max()) {}
    asio::steady_timer done;
    bool finished = false;
    std::expected<std::shared_ptr<Conn>, Error> result;
  };
  std::map<std::size_t, std::shared_ptr<Opening>> opening;
  std::mt19937_64 rng;
  // Hysteresis: the relay that has been clearly better, and for how many
  // consecutive rounds.
  std::optional<std::size_t> candidate;
  int candidate_rounds = 0;

  // Tells the application; an exception from its handler stops here.
  void Emit(FleetEvent::Kind kind, const RelayInfo& r, Error e = {}) {
    if (!on_event) return;
    try {
      on_event(FleetEvent{kind, r.region, r.addr, std::move(e)});
    } catch (...) {
      if (!handler_threw) {
        handler_threw = true;
        log::Printf("vorn fleet client: event handler threw (later exceptions are not logged): {}",
                    FromException(std::current_exception()).message());
      }
    }
  }

  // Runs `op` (a write on `c`) when the writers before it are done. A write
  // still unfinished after liveness_timeout is ended by the watchdog.
  template <typename Op>
  awaitable<Error> Write(std::shared_ptr<Conn> c, Op op) {
    while (c->writing && !c->closing) {
      boost::system::error_code ec;
      co_await c->turn.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (c->closing) co_return ErrClosed();
    c->writing = true;
    c->write_started = Clock::now();
    struct Done {
      Conn& c;
      ~Done() {
        c.writing = false;
        c.turn.cancel();
      }
    } done{*c};
    // Wake the watchdog: it now watches this write.
    c->watch.cancel();
    Error e = co_await op();
    // The watchdog closed the connection under the write: a time-out, not
    // the close it was cut short by.
    if (e && c->timed_out) co_return ErrTimeout();
    co_return e;
  }

  // Writes a PING; returns its number on the connection (1 for the first).
  awaitable<std::expected<std::uint64_t, Error>> Ping(std::shared_ptr<Conn> c) {
    auto client = c->client.get();
    Error e = co_await Write(c, [client]() { return client->Ping(); });
    if (e) co_return std::unexpected(e);
    co_return ++c->pings;
  }

  // The watchdog of one connection: sends a PING after keepalive_interval
  // without a byte from the relay, gives the connection up after
  // liveness_timeout without one, or with a write unfinished that long.
  awaitable<void> Watch(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    const auto keepalive = opts.keepalive_interval;
    const auto liveness = opts.liveness_timeout;
    while (!c->closing && !closed) {
      auto now = Clock::now();
      auto next = Clock::time_point::max();
      if (liveness.count() > 0) {
        if (c->delivering) c->last_rx = now;
        if (now - c->last_rx >= liveness) {
          c->timed_out = true;
          Ended(c, Error::Wrap(fmt::format("no byte from the relay within {}", FormatDuration(liveness)), ErrTimeout()));
          co_return;
        }
        if (c->writing && now - c->write_started >= liveness) {
          c->timed_out = true;
          Ended(c, Error::Wrap(fmt::format("write: not done within {}", FormatDuration(liveness)), ErrTimeout()));
          co_return;
        }
        next = c->last_rx + liveness;
        if (c->writing) next = std::min(next, c->write_started + liveness);
      }
      // While a PING waits (behind a write that does not finish), the next
      // one is not due: the PING task wakes the watchdog when it is written,
      // and until then only the liveness bound above counts. (Reckoning from
      // the quiet time here would give a deadline already past: a spin.)
      if (keepalive.count() > 0 && !c->pinging) {
        auto quiet_since = std::max(c->last_rx, c->last_ping);
        if (now - quiet_since >= c->ping_after) {
          c->pinging = true;
          c->ping_after = keepalive;
          Spawn("keepalive " + c->relay.addr, [](std::shared_ptr<Impl> s, std::shared_ptr<Conn> conn) -> awaitable<void> {
            auto n = co_await s->Ping(conn);
            conn->pinging = false;
            conn->last_ping = Clock::now();
            conn->watch.cancel();
            if (!n) s->Ended(conn, n.error());
          }(self, c));
        } else {
          next = std::min(next, quiet_since + c->ping_after);
        }
      }
      c->watch.expires_at(next);
      boost::system::error_code ec;
      co_await c->watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // A random 10-100% of `d`: the first of a periodic action that clients
  // started together would otherwise all take at once.
  Clock::duration RandomPartOf(Clock::duration d) {
    std::uniform_real_distribution<double> uniform(0.1, 1.0);
    return std::chrono::duration_cast<Clock::duration>(d * uniform(rng));
  }

  // The failures of connecting to relay `i`, for Send's back-off.
  void Failed(std::size_t i, const Error& e) {
    auto& st = backoffs[i];
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    st.retry_at = Clock::now() + FullJitterBackoff(st.failures, opts.backoff_first, opts.backoff_cap, uniform(rng));
    ++st.failures;
    st.last = e;
  }

  // Starts one of the client's tasks; one that ends by an exception is
  // logged with its name.
  template <typename Task>
  void Spawn(std::string name, Task task) {
    asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
      if (e) log::Printf("vorn fleet client: task {} failed: {}", name, FromException(e).message());
    });
  }

  Options ClientOptions(const RelayInfo& r) const {
    Options o;
    o.relay = r.addr;
    o.private_key = opts.private_key;
    o.pop = opts.pop;
    o.relay_key = r.relay_key;
    o.tls.enabled = r.tls;
    o.tls.ca_file = opts.ca_file;
    o.tls.server_name = r.server_name;
    o.tls.insecure = opts.insecure;
    o.timeout = opts.connect_timeout;
    return o;
  }

  // Whether a connection to `endpoint` is open or being registered.
  bool Connected(const std::string& endpoint, std::string* region) const {
    for (const auto& [i, c] : conns) {
      if (c->endpoint == endpoint) {
        *region = c->relay.region;
        return true;
      }
    }
    if (auto it = registering.find(endpoint); it != registering.end()) {
      *region = it->second;
      return true;
    }
    return false;
  }
  std::map<std::string, std::string> registering;  // endpoint -> region, while registering

  // The one place a connection to a relay is made: an open connection to
  // relay `i` of the map is returned as it is, a connection being made is
  // waited for. `timeout` bounds connecting and registering (zero:
  // connect_timeout).
  awaitable<std::expected<std::shared_ptr<Conn>, Error>> Open(std::shared_ptr<Impl> self, std::size_t i,
                                                              Clock::duration timeout = {}) {
    if (closed) co_return std::unexpected(ErrClosed());
    const RelayInfo& r = opts.map.relays[i];
    if (auto it = conns.find(i); it != conns.end()) co_return it->second;
    if (auto it = opening.find(i); it != opening.end()) {
      auto op = it->second;
      while (!op->finished) {
        boost::system::error_code ec;
        co_await op->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return op->result;
    }
    auto op = std::make_shared<Opening>(ex);
    opening[i] = op;
    // However this ends (an exception included), later callers are let go.
    struct Finish {
      Impl& s;
      std::shared_ptr<Opening> op;
      std::size_t index;
      ~Finish() {
        if (!op->finished) op->result = std::unexpected(Error::New("connecting failed"));
        op->finished = true;
        op->done.cancel();
        s.opening.erase(index);
      }
    } finish{*this, op, i};
    Emit(FleetEvent::Kind::kConnecting, r);
    op->result = co_await Connect(self, i, timeout.count() > 0 ? timeout : opts.connect_timeout);
    if (op->result) {
      backoffs.erase(i);
    } else if (!closed) {
      Failed(i, op->result.error());
    }
    op->finished = true;
    co_return op->result;
  }

  // Connects to relay `i`, and registers unless the address leads to a
  // relay already connected; the region the relay reports must be its own.
  awaitable<std::expected<std::shared_ptr<Conn>, Error>> Connect(std::shared_ptr<Impl> self, std::size_t i,
                                                                 Clock::duration timeout) {
    const RelayInfo& r = opts.map.relays[i];
    const auto deadline = Clock::now() + timeout;
    Options o = ClientOptions(r);
    auto stream = co_await WithTimeout(Dial(o.relay, o.tls), timeout);
    if (!stream) {
      Error e = stream.error().Is(ErrTimeout()) && !stream.error().cause()
                    ? Error::Wrap(fmt::format("connect to relay: no connection within {}", FormatDuration(timeout)),
                                  stream.error())
                    : stream.error();
      Emit(FleetEvent::Kind::kConnectFailed, r, e);
      co_return std::unexpected(Error::Wrap(fmt::format("region {}", Quote(r.region)), e));
    }
    if (closed) {
      (*stream)->Close();
      co_return std::unexpected(ErrClosed());
    }
    const std::string endpoint = (*stream)->RemoteAddr();
    std::string other;
    if (!endpoint.empty() && Connected(endpoint, &other)) {
      // Registering again would replace this client's registration there.
      (*stream)->Close();
      Error e = Error::New(fmt::format("relay {} ({}) is the relay of region {}, already connected: skipped as misrouted",
                                       r.addr, endpoint, Quote(other)));
      Emit(FleetEvent::Kind::kMisrouted, r, e);
      co_return std::unexpected(e);
    }
    (*stream)->SetLiveness(std::chrono::duration_cast<std::chrono::milliseconds>(opts.keepalive_interval),
                           std::chrono::duration_cast<std::chrono::milliseconds>(opts.liveness_timeout));
    o.timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    if (!endpoint.empty()) registering[endpoint] = r.region;
    auto c = co_await Client::Register(std::move(*stream), o);
    registering.erase(endpoint);
    if (!c) {
      Error e = c.error();
      if (e.Is(ErrTimeout())) {
        e = Error::Wrap(fmt::format("connect to relay: no registration within {}", FormatDuration(timeout)), e);
      }
      Emit(FleetEvent::Kind::kConnectFailed, r, e);
      co_return std::unexpected(Error::Wrap(fmt::format("region {}", Quote(r.region)), e));
    }
    if (!(*c)->region().empty() && (*c)->region() != r.region) {
      // A relay without a region id reports none and is taken at its word.
      Error e = Error::New(fmt::format("relay {} reports region {}, want {}: skipped as misrouted", r.addr,
                                       Quote((*c)->region()), Quote(r.region)));
      (*c)->Close();
      Emit(FleetEvent::Kind::kMisrouted, r, e);
      co_return std::unexpected(e);
    }
    if (closed) {
      (*c)->Close();
      co_return std::unexpected(ErrClosed());
    }
    auto conn = std::make_shared<Conn>(ex);
    conn->relay = r;
    conn->index = i;
    conn->client = std::move(*c);
    conn->endpoint = endpoint;
    conn->last_used = conn->last_rx = conn->last_ping = Clock::now();
    // The first PING comes after a random part of keepalive_interval, so
    // that the PINGs (and with them the last bytes heard) of clients that
    // connected together are spread over the interval: when their relay
    // goes silent, they notice one by one over keepalive_interval, not all
    // in the same instant, and reach the survivors spread out.
    conn->ping_after = RandomPartOf(opts.keepalive_interval);
    conns[i] = conn;
    Spawn("read " + r.addr, Read(self, conn));
    if (opts.keepalive_interval.count() > 0 || opts.liveness_timeout.count() > 0) {
      Spawn("watch " + r.addr, Watch(self, conn));
    }
    // The manager reckons the next idle sweep with it.
    wake.cancel();
    co_return conn;
  }

  awaitable<void> Read([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    Error err;
    for (;;) {
      auto m = co_await c->client->Receive();
      if (!m) {
        err = m.error();
        break;
      }
      c->last_rx = Clock::now();
      if (m->type == protocol::kPong) {
        // The fleet's own PINGs (keepalive, Flush): not the application's.
        ++c->pongs;
        flushed.cancel();
        continue;
      }
      c->last_used = c->last_rx;
      FleetMessage fm{c->relay.region, m->type, m->from, std::vector<std::uint8_t>(m->data.begin(), m->data.end())};
      boost::system::error_code ec;
      // While the application has not taken the frames before, this
      // connection's silence is ours, not the relay's.
      c->delivering = true;
      co_await queue.async_send(boost::system::error_code(), std::move(fm),
                                asio::redirect_error(asio::use_awaitable, ec));
      c->delivering = false;
      c->last_rx = Clock::now();
      if (ec) break;  // the client was closed
    }
    Ended(c, err);
  }

  // A connection failed (its reader or a writer saw it).
  void Ended(const std::shared_ptr<Conn>& c, const Error& err) {
    flushed.cancel();
    if (c->closing || closed) return;
    c->closing = true;
    c->client->Close();
    c->watch.cancel();
    c->turn.cancel();
    if (auto it = conns.find(c->index); it != conns.end() && it->second == c) conns.erase(it);
    if (c == home) {
      home.reset();
      home_failed = true;
      lost_region = c->relay.region;
      lost_index = c->index;
      wake.cancel();
      Emit(FleetEvent::Kind::kHomeLost, c->relay, err);
    }
  }

  // Makes `c` the home. Another connection to a relay of the home's region
  // is closed: the relays of a region share their clients' keys, so the
  // home's registration replaces the one there anyway (its relay would
  // close it), and a region's peers reach this client through any of them.
  void SetHome(std::shared_ptr<Conn> c) {
    home = std::move(c);
    home_failed = false;
    candidate.reset();
    candidate_rounds = 0;
    for (auto it = conns.begin(); it != conns.end();) {
      auto other = it->second;
      if (other == home || other->relay.region != home->relay.region) {
        ++it;
        continue;
      }
      other->closing = true;
      other->client->Close();
      other->watch.cancel();
      other->turn.cancel();
      it = conns.erase(it);
    }
    flushed.cancel();
    UpdatePublicAddr();
    home_set.cancel();
    Emit(FleetEvent::Kind::kHome, home->relay);
  }

  // Waits until the failover has set a home, at most until `deadline`.
  awaitable<void> WaitForHome(Clock::time_point deadline) {
    asio::steady_timer bound(ex, deadline);
    while (!home && !closed && Clock::now() < deadline) {
      // Whichever comes first: the home (home_set cancelled) or the bound.
      auto [order, ec0, ec1] = co_await asio::experimental::make_parallel_group(
                                   home_set.async_wait(asio::deferred), bound.async_wait(asio::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)ec0;
      (void)ec1;
    }
  }

  void UpdatePublicAddr() {
    std::string any;
    for (std::size_t i = 0; i < probe.size(); ++i) {
      const auto& p = probe[i];
      if (p.public_addr.empty()) continue;
      if (home && i == home->index) {
        public_addr = p.public_addr;
        return;
      }
      if (any.empty()) any = p.public_addr;
    }
    if (!any.empty()) public_addr = any;
  }

  bool Reachable(std::size_t i) const { return i < probe.size() && probe[i].reachable(); }

  // `relays` (indices into the map) in the order to try them: the reachable
  // ones of the last probe by latency, then the others in map order.
  std::vector<std::size_t> ByLatency(std::vector<std::size_t> relays) const {
    auto unreachable = std::stable_partition(relays.begin(), relays.end(), [&](std::size_t i) { return Reachable(i); });
    std::stable_sort(relays.begin(), unreachable,
                     [&](std::size_t a, std::size_t b) { return *probe[a].rtt < *probe[b].rtt; });
    return relays;
  }

  // The relays of `region` (indices into the map), nearest first (ByLatency).
  std::vector<std::size_t> RegionOrder(std::string_view region) const {
    std::vector<std::size_t> of;
    for (std::size_t i = 0; i < opts.map.relays.size(); ++i)
      if (opts.map.relays[i].region == region) of.push_back(i);
    return ByLatency(std::move(of));
  }

  // The relays in the order to try them as home: the reachable ones of the
  // pinned region nearest first, then the other reachable ones by latency,
  // then (when `unreachable_too`) the others in map order.
  std::vector<std::size_t> HomeOrder(bool unreachable_too) const {
    std::vector<std::size_t> all(opts.map.relays.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    all = ByLatency(std::move(all));
    auto end = std::stable_partition(all.begin(), all.end(), [&](std::size_t i) { return Reachable(i); });
    if (opts.pinned_home) {
      std::stable_partition(all.begin(), end, [&](std::size_t i) { return opts.map.relays[i].region == *opts.pinned_home; });
    }
    if (!unreachable_too) all.erase(end, all.end());
    return all;
  }

  // The order of the failover's moves after the home at relay `lost` is
  // given up: the other relays of its region nearest first (its peers
  // address this client by region, and reach it through any of them), then
  // the relays of other regions as HomeOrder has them, the lost one last.
  std::vector<std::size_t> FailoverOrder(std::size_t lost) const {
    const std::string& region = opts.map.relays[lost].region;
    std::vector<std::size_t> order;
    for (std::size_t i : RegionOrder(region))
      if (i != lost) order.push_back(i);
    for (std::size_t i : HomeOrder(true))
      if (opts.map.relays[i].region != region) order.push_back(i);
    order.push_back(lost);
    return order;
  }

  awaitable<void> Sleep(Clock::duration d) {
    backoff.expires_after(d);
    boost::system::error_code ec;
    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The home manager: the one task that changes the home after Start.
  awaitable<void> Manage(std::shared_ptr<Impl> self) {
    auto interval = opts.reprobe_interval;
    // The first round after a random 10-100% of the interval, the next ones
    // an interval apart: clients started together probe spread over the
    // interval, so a relay that comes back (a rolling upgrade) gets its
    // clients back spread over it, not all in one round.
    auto next_probe = interval.count() > 0 ? Clock::now() + RandomPartOf(interval) : Clock::time_point::max();
    while (!closed) {
      if (home_failed) {
        co_await Failover(self);
        continue;
      }
      auto now = Clock::now();
      if (now >= next_probe) {
        // The round runs on its own: a home lost meanwhile is failed over
        // at once, not after the round.
        if (!probing) {
          probing = true;
          Spawn("re-probe", Reprobe(self));
        }
        next_probe = now + interval;
        continue;
      }
      auto next_sweep = SweepIdle(now);
      wake.expires_at(std::min(next_probe, next_sweep));
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Closes connections other than the home that have been idle for
  // `idle_close`; returns when the next one would be.
  Clock::time_point SweepIdle(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (auto it = conns.begin(); it != conns.end();) {
      auto c = it->second;
      if (c == home) {
        ++it;
        continue;
      }
      auto due = c->last_used + opts.idle_close;
      if (due <= now) {
        c->closing = true;
        c->client->Close();
        c->watch.cancel();
        c->turn.cancel();
        it = conns.erase(it);
        continue;
      }
      next = std::min(next, due);
      ++it;
    }
    return next;
  }

  awaitable<void> Failover(std::shared_ptr<Impl> self) {
    const std::size_t lost = lost_index;
    const auto started = Clock::now();
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // This client's own time to give the lost relay up, drawn uniformly
    // from [failover_within / 4, failover_within]: the clients of a dead
    // relay reach the survivors spread over that span, not at once.
    const auto give_up =
        started + std::chrono::duration_cast<Clock::duration>(opts.failover_within * (0.25 + 0.75 * uniform(rng)));
    // After the lost relay: the rest of its region, then the others
    // (FailoverOrder), the lost one at the end, round and round.
    const std::vector<std::size_t> order = FailoverOrder(lost);
    std::size_t next = 0;
    bool moved = false;
    for (int attempt = 0; !closed && home_failed; ++attempt) {
      std::size_t target = lost;
      auto wait = FullJitterBackoff(attempt, opts.backoff_first, opts.backoff_cap, uniform(rng));
      if (!moved) {
        auto now = Clock::now();
        if (attempt > 0 && now >= give_up) {
          // The first move goes at once: the attempts before it were
          // jittered, and its time is this client's own.
          moved = true;
          wait = Clock::duration(0);
        } else if (now + wait > give_up) {
          // One last attempt at the lost relay, at the time to give it up.
          wait = std::max(give_up - now, Clock::duration(0));
        }
      }
      if (moved) target = order[next++ % order.size()];
      if (wait.count() > 0) co_await Sleep(wait);
      if (closed) co_return;
      // An attempt at the lost relay, which may be silent rather than
      // refusing, is bounded by half of failover_within, so that the move
      // is not held up by a full connect_timeout.
      Clock::duration bound = opts.connect_timeout;
      if (!moved) bound = std::min(bound, std::max<Clock::duration>(opts.failover_within / 2, std::chrono::milliseconds(100)));
      auto c = co_await Open(self, target, bound);
      if (closed) co_return;
      if (c) {
        SetHome(*c);
        co_return;
      }
    }
  }

  awaitable<void> Reprobe(std::shared_ptr<Impl> self) {
    auto home_before = home;
    struct Done {
      bool& probing;
      ~Done() { probing = false; }
    } done{probing};
    auto results = co_await ProbeRelays(opts.map, opts.probe);
    if (closed) co_return;
    probe = std::move(results);
    UpdatePublicAddr();
    // A home lost or changed during the round: the failover decides.
    if (!home || home != home_before) co_return;
    const std::size_t hi = home->index;
    const std::string hr = home->relay.region;
    // A home that did not answer counts against it (ClearlyBetter).
    const std::optional<Clock::duration> home_rtt = probe[hi].rtt;
    std::optional<std::size_t> cand;
    bool pinned_reachable = false;
    if (opts.pinned_home) {
      auto of = RegionOrder(*opts.pinned_home);
      pinned_reachable = !of.empty() && Reachable(of.front());
      // Back to the pinned region, at its nearest relay, when it answers.
      if (pinned_reachable && *opts.pinned_home != hr) cand = of.front();
    }
    if (!cand) {
      // By latency: among all relays, or within the pinned region while the
      // home is there.
      std::vector<std::size_t> pool = pinned_reachable ? RegionOrder(hr) : HomeOrder(false);
      if (!pool.empty() && Reachable(pool.front()) && pool.front() != hi &&
          ClearlyBetter(probe[pool.front()].rtt, home_rtt, opts.switch_ratio, opts.switch_margin)) {
        cand = pool.front();
      }
    }
    if (!cand) {
      candidate.reset();
      candidate_rounds = 0;
      co_return;
    }
    if (candidate == cand) {
      ++candidate_rounds;
    } else {
      candidate = cand;
      candidate_rounds = 1;
    }
    if (candidate_rounds < opts.switch_rounds) co_return;
    candidate.reset();
    candidate_rounds = 0;
    auto c = co_await Open(self, *cand);
    if (!c || closed || home != home_before) co_return;
    // The old home, if it is still up, stays open until it is idle (unless
    // it is of the new home's region: SetHome).
    if (home) home->last_used = Clock::now();
    SetHome(*c);
  }

  // The connection a Send to `region` goes through (see FleetClient::Send).
  awaitable<std::expected<std::shared_ptr<Conn>, Error>> ConnFor(std::shared_ptr<Impl> self, std::string_view region);

  void Close() {
    if (closed) return;
    closed = true;
    for (auto& [region, c] : conns) {
      c->closing = true;
      c->client->Close();
      c->watch.cancel();
      c->turn.cancel();
    }
    conns.clear();
    home.reset();
    queue.close();
    wake.cancel();
    backoff.cancel();
    flushed.cancel();
    home_set.cancel();
  }
};

// ---------------------------------------------------------------------------

awaitable<std::expected<std::unique_ptr<FleetClient>, Error>> FleetClient::Start(FleetOptions opts,
                                                                                EventHandler on_event) {
  if (opts.map.relays.empty()) co_return std::unexpected(Error::New("relay map has no relay"));
  if (opts.keepalive_interval.count() > 0 && opts.liveness_timeout.count() > 0 &&
      opts.liveness_timeout < 2 * opts.keepalive_interval) {
    co_return std::unexpected(Error::New(fmt::format("liveness_timeout ({}) must be at least twice keepalive_interval ({})",
                                                     FormatDuration(opts.liveness_timeout),
                                                     FormatDuration(opts.keepalive_interval))));
  }
  if (opts.keepalive_interval.count() <= 0 && opts.liveness_timeout.count() > 0) {
    // Without PINGs a healthy but idle relay sends nothing, and the
    // connection would be given up every liveness_timeout.
    co_return std::unexpected(Error::New(fmt::format("liveness_timeout ({}) needs a keepalive_interval: without "
                                                     "keepalive PINGs an idle relay sends nothing",
                                                     FormatDuration(opts.liveness_timeout))));
  }
  auto pub = protocol::X25519PublicKey(opts.private_key);
  if (!pub) co_return std::unexpected(Error::Wrap("derive public key", pub.error()));
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, std::move(opts), std::move(on_event));
  impl->key = *pub;
  impl->probe = co_await ProbeRelays(impl->opts.map, impl->opts.probe);
  impl->UpdatePublicAddr();
  auto order = impl->HomeOrder(false);
  if (order.empty()) {
    std::string why;
    for (const auto& p : impl->probe) why += fmt::format("{}{}: {}", why.empty() ? "" : "; ", p.region, p.error.message());
    co_return std::unexpected(Error::New("no relay reachable: " + why));
  }
  Error last;
  for (std::size_t i : order) {
    auto c = co_await impl->Open(impl, i);
    if (c) {
      impl->SetHome(*c);
      impl->Spawn("home manager", impl->Manage(impl));
      co_return std::unique_ptr<FleetClient>(new FleetClient(impl));
    }
    last = c.error();
  }
  impl->Close();
  co_return std::unexpected(Error::Wrap("no relay took the registration", last));
}

FleetClient::~FleetClient() {
  if (impl_) impl_->Close();
}

const PeerKey& FleetClient::key() const { return impl_->key; }
const RelayInfo* FleetClient::home() const { return impl_->home ? &impl_->home->relay : nullptr; }
std::string FleetClient::public_addr() const { return impl_->public_addr; }
const std::vector<ProbeResult>& FleetClient::last_probe() const { return impl_->probe; }

std::vector<std::string> FleetClient::open_regions() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& region) {
    if (std::find(out.begin(), out.end(), region) == out.end()) out.push_back(region);
  };
  if (impl_->home) add(impl_->home->relay.region);
  for (const auto& [i, c] : impl_->conns) add(c->relay.region);
  return out;
}

std::vector<std::string> FleetClient::open_relays() const {
  std::vector<std::string> out;
  if (impl_->home) out.push_back(impl_->home->relay.addr);
  for (const auto& [i, c] : impl_->conns)
    if (c != impl_->home) out.push_back(c->relay.addr);
  return out;
}

awaitable<std::expected<std::shared_ptr<Conn>, Error>> FleetClient::Impl::ConnFor(std::shared_ptr<Impl> self,
                                                                                  std::string_view region) {
  bool to_home = region.empty() || (home && region == home->relay.region) ||
                 (!home && home_failed && region == lost_region);
  if (to_home && !home) {
    // Failing over: the manager's outcome, not a dial of our own.
    co_await WaitForHome(Clock::now() + opts.failover_within);
    if (closed) co_return std::unexpected(ErrClosed());
  }
  if (to_home && home && (region.empty() || region == home->relay.region)) co_return home;
  if (region.empty()) co_return std::unexpected(Error::New("no home relay (failing over)"));
  const std::vector<std::size_t> order = RegionOrder(region);
  if (order.empty()) co_return std::unexpected(Error::New(fmt::format("unknown region {}", Quote(region))));
  // Each relay of the region at most once, nearest first: one that fails
  // is replaced by the next before the region counts as unavailable.
  std::vector<std::size_t> tried;
  Error last;
  for (;;) {
    if (closed) co_return std::unexpected(ErrClosed());
    // The home may have moved into the region meanwhile.
    if (home && home->relay.region == region) co_return home;
    for (std::size_t i : order)
      if (auto it = conns.find(i); it != conns.end()) co_return it->second;
    // A connection being made to one of its relays is waited for, so that
    // the region gets one registration; then the nearest not in back-off.
    const auto now = Clock::now();
    std::optional<std::size_t> pick;
    for (std::size_t i : order) {
      if (std::find(tried.begin(), tried.end(), i) != tried.end()) continue;
      if (opening.contains(i)) {
        pick = i;
        break;
      }
      auto b = backoffs.find(i);
      if (!pick && (b == backoffs.end() || now >= b->second.retry_at)) pick = i;
    }
    if (!pick) break;
    tried.push_back(*pick);
    auto c = co_await Open(self, *pick);
    if (c) co_return c;
    last = c.error();
  }
  if (last) co_return std::unexpected(last);
  // Every relay of the region is in back-off: the one due first says when
  // and why.
  const auto now = Clock::now();
  const RelayState* soonest = nullptr;
  for (std::size_t i : order) {
    auto b = backoffs.find(i);
    if (b != backoffs.end() && (!soonest || b->second.retry_at < soonest->retry_at)) soonest = &b->second;
  }
  auto wait = soonest ? std::max(soonest->retry_at - now, Clock::duration(0)) : Clock::duration(0);
  Error why = Error::FromCode(
      make_error_code(RelayErrc::kUnavailable),
      fmt::format("region {} unavailable, next attempt in {}", Quote(region),
                  FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(wait))));
  // The last failure says why, without the region named again.
  Error cause = soonest ? soonest->last : Error();
  if (cause.cause() && cause.message().starts_with("region ")) cause = cause.cause();
  co_return std::unexpected(cause ? Error::Wrap(why.message(), Error::FromCode(why.code(), cause.message())) : why);
}

awaitable<Error> FleetClient::Send(const PeerKey& peer, std::string_view region, Bytes data) {
  auto self = impl_;
  Impl& s = *self;
  if (s.closed) co_return ErrClosed();
  if (data.size() > protocol::kMaxRecvData) {
    co_return Error::New(fmt::format("send: data too large ({} > {} bytes)", data.size(), protocol::kMaxRecvData));
  }
  auto opened = co_await s.ConnFor(self, region);
  if (!opened) co_return opened.error();
  std::shared_ptr<Conn> c = *opened;
  c->last_used = Clock::now();
  Client* client = c->client.get();
  if (Error e = co_await s.Write(c, [client, &peer, data]() { return client->Send(peer, data); })) {
    s.Ended(c, e);
    co_return Error::Wrap(fmt::format("region {}", Quote(c->relay.region)), e);
  }
  co_return Error();
}

awaitable<Error> FleetClient::Echo(Bytes payload) {
  auto self = impl_;
  if (self->closed) co_return ErrClosed();
  auto opened = co_await self->ConnFor(self, "");
  if (!opened) co_return opened.error();
  auto c = *opened;
  c->last_used = Clock::now();
  Client* client = c->client.get();
  if (Error e = co_await self->Write(c, [client, payload]() { return client->Echo(payload); })) {
    self->Ended(c, e);
    co_return Error::Wrap(fmt::format("region {}", Quote(c->relay.region)), e);
  }
  co_return Error();
}

namespace {

// One connection a Flush waits on: the number of its own PING once written,
// or the error that ended the writing.
struct FlushWait {
  std::shared_ptr<Conn> c;
  std::size_t extra = 0;  // PINGs to write after its own (see Flush)
  std::uint64_t want = 0;
  Error error;
};

// Beyond this many PINGs unanswered when a Flush starts, the oldest are
// taken as lost (dropped by the relay) rather than answered after one
// extra PING each.
constexpr std::uint64_t kMaxFlushExtra = 8;

}  // namespace

awaitable<Error> FleetClient::Flush(Clock::duration timeout) {
  auto self = impl_;
  Impl& s = *self;
  if (s.closed) co_return ErrClosed();
  const auto deadline = Clock::now() + timeout;
  // PONGs carry nothing, so a PONG that comes after its Flush gave up
  // cannot be told from the answer to a later PING. The counts stay exact
  // instead, and a Flush that finds PINGs still unanswered writes as many
  // more after its own: whether the PONGs of the earlier ones come late or
  // were dropped, `pongs` reaches the number of its own PING no earlier
  // than its own PONG, and no later than the last of its extra ones.
  auto list = std::make_shared<std::vector<FlushWait>>();
  for (auto& [region, c] : s.conns) {
    std::uint64_t unanswered = c->pings - std::min(c->pongs, c->pings);
    if (unanswered > kMaxFlushExtra) {
      c->pongs = c->pings - kMaxFlushExtra;
      unanswered = kMaxFlushExtra;
    }
    list->push_back(FlushWait{.c = c, .extra = static_cast<std::size_t>(unanswered), .want = 0, .error = {}});
  }
  // The PINGs are written by tasks of their own, so that a write that does
  // not finish holds this Flush only until its deadline (the watchdog ends
  // such a write after liveness_timeout).
  for (std::size_t i = 0; i < list->size(); ++i) {
    s.Spawn("flush " + (*list)[i].c->relay.region,
            [](std::shared_ptr<Impl> si, std::shared_ptr<std::vector<FlushWait>> l, std::size_t idx) -> awaitable<void> {
              auto c = (*l)[idx].c;
              for (std::size_t k = 0; k <= (*l)[idx].extra; ++k) {
                auto n = co_await si->Ping(c);
                if (!n) {
                  if (k == 0) (*l)[idx].error = n.error();
                  si->Ended(c, n.error());
                  break;
                }
                if (k == 0) (*l)[idx].want = *n;
                si->flushed.cancel();
              }
            }(self, list, i));
  }
  asio::steady_timer bound(s.ex, deadline);
  for (;;) {
    if (s.closed) co_return ErrClosed();
    bool waiting = false;
    for (auto& w : *list) {
      if (w.error) co_return Error::Wrap(fmt::format("region {}", Quote(w.c->relay.region)), w.error);
      if (w.want > 0 && w.c->pongs >= w.want) continue;
      if (w.c->closing) {
        co_return Error::New(fmt::format("region {}: connection closed before the relay answered",
                                         Quote(w.c->relay.region)));
      }
      waiting = true;
    }
    if (!waiting) co_return Error();
    if (Clock::now() >= deadline) co_return Error::Wrap("flush", ErrTimeout());
    // Whichever comes first: news for the Flushes (flushed cancelled) or
    // this one's deadline. The shared timer is never re-armed, so Flushes
    // running together do not cancel each other's waits.
    auto [order, ec0, ec1] = co_await asio::experimental::make_parallel_group(
                                 s.flushed.async_wait(asio::deferred), bound.async_wait(asio::deferred))
                                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)ec0;
    (void)ec1;
  }
}

awaitable<std::expected<FleetMessage, Error>> FleetClient::Receive() {
  auto self = impl_;
  boost::system::error_code ec;
  FleetMessage m = co_await self->queue.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ErrClosed());
  co_return m;
}

void FleetClient::Close() { impl_->Close(); }

}  // namespace vorn::client
