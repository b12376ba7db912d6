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
  if (!candidate || !home) return false;
  return static_cast<double>(candidate->count()) < static_cast<double>(home->count()) * ratio &&
         *home - *candidate >= margin;
}

namespace {

// One open connection to a relay.
struct Conn {
  RelayInfo relay;
  std::unique_ptr<Client> client;
  Clock::time_point last_used;
  bool closing = false;    // closed by the fleet client: its reader ends quietly
  int pings_waiting = 0;   // PONGs a Flush waits for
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
        flushed(ex),
        rng(std::random_device{}()) {}

  FleetOptions opts;
  EventHandler on_event;
  asio::any_io_executor ex;
  PeerKey key{};
  std::vector<ProbeResult> probe;
  std::string public_addr;
  std::map<std::string, std::shared_ptr<Conn>> conns;  // every open connection, by region
  std::shared_ptr<Conn> home;                          // one of conns, or null while failing over
  Channel queue;
  asio::steady_timer wake;     // the manager's wait; cancelled to wake it
  asio::steady_timer backoff;  // the failover's back-off
  asio::steady_timer flushed;  // a Flush's wait; cancelled by readers on PONG
  bool home_failed = false;
  std::string lost_region;
  bool closed = false;
  // Connections being made, by region: later callers wait for the first.
  struct Opening {
    explicit Opening(asio::any_io_executor ex) : done(ex, Clock::time_point::max()) {}
    asio::steady_timer done;
    bool finished = false;
    std::expected<std::shared_ptr<Conn>, Error> result;
  };
  std::map<std::string, std::shared_ptr<Opening>> opening;
  std::mt19937_64 rng;
  // Hysteresis: the relay that has been clearly better, and for how many
  // consecutive rounds.
  std::string candidate;
  int candidate_rounds = 0;

  void Emit(FleetEvent::Kind kind, const RelayInfo& r, Error e = {}) {
    if (on_event) on_event(FleetEvent{kind, r.region, r.addr, std::move(e)});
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

  // The one place a connection to a relay is made: an open connection to
  // `r` is returned as it is, a connection being made is waited for.
  awaitable<std::expected<std::shared_ptr<Conn>, Error>> Open(std::shared_ptr<Impl> self, const RelayInfo& r) {
    if (closed) co_return std::unexpected(ErrClosed());
    if (auto it = conns.find(r.region); it != conns.end()) co_return it->second;
    if (auto it = opening.find(r.region); it != opening.end()) {
      auto op = it->second;
      while (!op->finished) {
        boost::system::error_code ec;
        co_await op->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return op->result;
    }
    auto op = std::make_shared<Opening>(ex);
    opening[r.region] = op;
    Emit(FleetEvent::Kind::kConnecting, r);
    auto c = co_await Client::Connect(ClientOptions(r));
    if (!c) {
      Emit(FleetEvent::Kind::kConnectFailed, r, c.error());
      op->result = std::unexpected(Error::Wrap(fmt::format("region {}", Quote(r.region)), c.error()));
    } else if (!(*c)->region().empty() && (*c)->region() != r.region) {
      // A relay without a region id reports none and is taken at its word.
      Error e = Error::New(fmt::format("relay {} reports region {}, want {}: skipped as misrouted", r.addr,
                                       Quote((*c)->region()), Quote(r.region)));
      (*c)->Close();
      Emit(FleetEvent::Kind::kMisrouted, r, e);
      op->result = std::unexpected(e);
    } else if (closed) {
      (*c)->Close();
      op->result = std::unexpected(ErrClosed());
    } else {
      auto conn = std::make_shared<Conn>();
      conn->relay = r;
      conn->client = std::move(*c);
      conn->last_used = Clock::now();
      conns[r.region] = conn;
      Spawn("read " + r.region, Read(self, conn));
      // The manager reckons the next idle sweep with it.
      wake.cancel();
      op->result = conn;
    }
    op->finished = true;
    op->done.cancel();
    opening.erase(r.region);
    co_return op->result;
  }

  awaitable<void> Read([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    Error err;
    for (;;) {
      auto m = co_await c->client->Receive();
      if (!m) {
        err = m.error();
        break;
      }
      c->last_used = Clock::now();
      if (m->type == protocol::kPong && c->pings_waiting > 0) {
        --c->pings_waiting;
        flushed.cancel();
        continue;
      }
      FleetMessage fm{c->relay.region, m->type, m->from, std::vector<std::uint8_t>(m->data.begin(), m->data.end())};
      boost::system::error_code ec;
      co_await queue.async_send(boost::system::error_code(), std::move(fm),
                                asio::redirect_error(asio::use_awaitable, ec));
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
    if (auto it = conns.find(c->relay.region); it != conns.end() && it->second == c) conns.erase(it);
    if (c == home) {
      home.reset();
      home_failed = true;
      lost_region = c->relay.region;
      Emit(FleetEvent::Kind::kHomeLost, c->relay, err);
      wake.cancel();
    }
  }

  void SetHome(std::shared_ptr<Conn> c) {
    home = std::move(c);
    home_failed = false;
    candidate.clear();
    candidate_rounds = 0;
    UpdatePublicAddr();
    Emit(FleetEvent::Kind::kHome, home->relay);
  }

  void UpdatePublicAddr() {
    std::string any;
    for (const auto& p : probe) {
      if (p.public_addr.empty()) continue;
      if (home && p.region == home->relay.region) {
        public_addr = p.public_addr;
        return;
      }
      if (any.empty()) any = p.public_addr;
    }
    if (!any.empty()) public_addr = any;
  }

  std::optional<std::size_t> IndexOf(std::string_view region) const {
    for (std::size_t i = 0; i < opts.map.relays.size(); ++i)
      if (opts.map.relays[i].region == region) return i;
    return std::nullopt;
  }

  // The relays in the order to try them as home: the pinned one when it is
  // reachable, then the reachable ones by latency, then (when
  // `unreachable_too`) the others in map order; `last`, if named, at the end.
  std::vector<std::size_t> HomeOrder(bool unreachable_too, std::string_view last = {}) const {
    std::vector<std::size_t> reach, rest;
    for (std::size_t i = 0; i < opts.map.relays.size(); ++i) {
      if (opts.map.relays[i].region == last) continue;
      bool ok = i < probe.size() && probe[i].reachable();
      (ok ? reach : rest).push_back(i);
    }
    std::stable_sort(reach.begin(), reach.end(), [&](std::size_t a, std::size_t b) { return *probe[a].rtt < *probe[b].rtt; });
    if (opts.pinned_home) {
      auto it = std::find_if(reach.begin(), reach.end(),
                             [&](std::size_t i) { return opts.map.relays[i].region == *opts.pinned_home; });
      if (it != reach.end()) std::rotate(reach.begin(), it, it + 1);
    }
    if (unreachable_too) reach.insert(reach.end(), rest.begin(), rest.end());
    if (!last.empty())
      if (auto i = IndexOf(last)) reach.push_back(*i);
    return reach;
  }

  awaitable<void> Sleep(Clock::duration d) {
    backoff.expires_after(d);
    boost::system::error_code ec;
    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The home manager: the one task that changes the home after Start.
  awaitable<void> Manage(std::shared_ptr<Impl> self) {
    auto interval = opts.reprobe_interval;
    auto next_probe = interval.count() > 0 ? Clock::now() + interval : Clock::time_point::max();
    while (!closed) {
      if (home_failed) {
        co_await Failover(self);
        continue;
      }
      auto now = Clock::now();
      if (now >= next_probe) {
        co_await Reprobe(self);
        next_probe = Clock::now() + interval;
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
        it = conns.erase(it);
        continue;
      }
      next = std::min(next, due);
      ++it;
    }
    return next;
  }

  awaitable<void> Failover(std::shared_ptr<Impl> self) {
    const std::string lost = lost_region;
    const auto started = Clock::now();
    const RelayInfo* lost_relay = opts.map.Find(lost);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // This client's own time to give the lost relay up, drawn uniformly
    // from [failover_within / 4, failover_within]: the clients of a dead
    // relay reach the survivors spread over that span, not at once.
    const auto give_up =
        started + std::chrono::duration_cast<Clock::duration>(opts.failover_within * (0.25 + 0.75 * uniform(rng)));
    // After the lost relay: the others by the last probe's latency, the
    // lost one at the end, round and round.
    std::vector<std::size_t> order = HomeOrder(true, lost);
    std::size_t next = 0;
    bool moved = !lost_relay;
    for (int attempt = 0; !closed && home_failed; ++attempt) {
      const RelayInfo* target = lost_relay;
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
      if (moved) target = &opts.map.relays[order[next++ % order.size()]];
      if (wait.count() > 0) co_await Sleep(wait);
      if (closed) co_return;
      auto c = co_await Open(self, *target);
      if (closed) co_return;
      if (c) {
        SetHome(*c);
        co_return;
      }
    }
  }

  awaitable<void> Reprobe(std::shared_ptr<Impl> self) {
    auto results = co_await ProbeRelays(opts.map, opts.probe);
    if (closed) co_return;
    probe = std::move(results);
    UpdatePublicAddr();
    if (!home) co_return;
    const std::string hr = home->relay.region;
    auto hi = IndexOf(hr);
    std::optional<Clock::duration> home_rtt = hi ? probe[*hi].rtt : std::nullopt;
    // A round in which the home (connected, so alive) did not answer its
    // probe says nothing about it: it neither counts nor resets.
    if (!home_rtt && !(opts.pinned_home && *opts.pinned_home != hr)) co_return;
    std::optional<std::size_t> cand;
    if (opts.pinned_home && *opts.pinned_home != hr) {
      auto pi = IndexOf(*opts.pinned_home);
      if (pi && probe[*pi].reachable()) cand = pi;
    }
    if (!cand && (!opts.pinned_home || *opts.pinned_home != hr)) {
      auto f = Fastest(probe);
      if (f && probe[*f].region != hr &&
          ClearlyBetter(probe[*f].rtt, home_rtt, opts.switch_ratio, opts.switch_margin)) {
        cand = f;
      }
    }
    if (!cand) {
      candidate.clear();
      candidate_rounds = 0;
      co_return;
    }
    if (probe[*cand].region == candidate) {
      ++candidate_rounds;
    } else {
      candidate = probe[*cand].region;
      candidate_rounds = 1;
    }
    if (candidate_rounds < opts.switch_rounds) co_return;
    candidate.clear();
    candidate_rounds = 0;
    auto c = co_await Open(self, opts.map.relays[*cand]);
    if (!c || closed) co_return;
    // The old home, if it is still up, stays open until it is idle.
    if (home) home->last_used = Clock::now();
    SetHome(*c);
  }

  void Close() {
    if (closed) return;
    closed = true;
    for (auto& [region, c] : conns) {
      c->closing = true;
      c->client->Close();
    }
    conns.clear();
    home.reset();
    queue.close();
    wake.cancel();
    backoff.cancel();
    flushed.cancel();
  }
};

// ---------------------------------------------------------------------------

awaitable<std::expected<std::unique_ptr<FleetClient>, Error>> FleetClient::Start(FleetOptions opts,
                                                                                EventHandler on_event) {
  if (opts.map.relays.empty()) co_return std::unexpected(Error::New("relay map has no relay"));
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
    auto c = co_await impl->Open(impl, impl->opts.map.relays[i]);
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
  if (impl_->home) out.push_back(impl_->home->relay.region);
  for (const auto& [region, c] : impl_->conns)
    if (c != impl_->home) out.push_back(region);
  return out;
}

awaitable<Error> FleetClient::Send(const PeerKey& peer, std::string_view region, Bytes data) {
  Impl& s = *impl_;
  auto self = impl_;
  if (s.closed) co_return ErrClosed();
  if (data.size() > protocol::kMaxRecvData) {
    co_return Error::New(fmt::format("send: data too large ({} > {} bytes)", data.size(), protocol::kMaxRecvData));
  }
  std::shared_ptr<Conn> c;
  if (region.empty() || (s.home && region == s.home->relay.region)) {
    if (!s.home) co_return Error::New("no home relay (failing over)");
    c = s.home;
  } else {
    const RelayInfo* r = s.opts.map.Find(region);
    if (!r) co_return Error::New(fmt::format("unknown region {}", Quote(region)));
    auto opened = co_await s.Open(self, *r);
    if (!opened) co_return opened.error();
    c = *opened;
  }
  c->last_used = Clock::now();
  if (Error e = co_await c->client->Send(peer, data)) {
    s.Ended(c, e);
    co_return Error::Wrap(fmt::format("region {}", Quote(c->relay.region)), e);
  }
  co_return Error();
}

awaitable<Error> FleetClient::Echo(Bytes payload) {
  auto self = impl_;
  if (self->closed) co_return ErrClosed();
  auto c = self->home;
  if (!c) co_return Error::New("no home relay (failing over)");
  c->last_used = Clock::now();
  if (Error e = co_await c->client->Echo(payload)) {
    self->Ended(c, e);
    co_return Error::Wrap(fmt::format("region {}", Quote(c->relay.region)), e);
  }
  co_return Error();
}

awaitable<Error> FleetClient::Flush(Clock::duration timeout) {
  auto self = impl_;
  Impl& s = *self;
  const auto deadline = Clock::now() + timeout;
  std::vector<std::shared_ptr<Conn>> list;
  for (auto& [region, c] : s.conns) list.push_back(c);
  for (auto& c : list) {
    ++c->pings_waiting;
    if (Error e = co_await c->client->Ping()) {
      s.Ended(c, e);
      co_return Error::Wrap(fmt::format("region {}", Quote(c->relay.region)), e);
    }
  }
  for (;;) {
    if (s.closed) co_return ErrClosed();
    bool waiting = false;
    for (auto& c : list) {
      if (c->closing && c->pings_waiting > 0) {
        co_return Error::New(fmt::format("region {}: connection closed before the relay answered",
                                         Quote(c->relay.region)));
      }
      waiting = waiting || c->pings_waiting > 0;
    }
    if (!waiting) co_return Error();
    if (Clock::now() >= deadline) co_return Error::Wrap("flush", ErrTimeout());
    s.flushed.expires_at(deadline);
    boost::system::error_code ec;
    co_await s.flushed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
