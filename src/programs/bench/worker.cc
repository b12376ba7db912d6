#include "programs/bench/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "asio/net.h"
#include "client/keys.h"
#include "common/format.h"
#include "protocol/pop.h"

namespace vorn::programs::bench {

awaitable<Error> Worker::SetupPairRelay(Pair& p) {
  auto rk = protocol::GeneratePrivateKey();
  auto sk = protocol::GeneratePrivateKey();
  if (!rk || !sk) co_return Error::New("generate key failed");
  Options ropts = ClientOptions(cfg_, *rk);
  if (!cfg_.receivers_relay.empty()) ropts.relay = cfg_.receivers_relay;
  auto r = co_await Client::Connect(ropts);
  if (!r) co_return Error::Wrap("receiver", r.error());
  auto s = co_await Client::Connect(ClientOptions(cfg_, *sk));
  if (!s) co_return Error::Wrap("sender", s.error());
  p.receiver_key = (*r)->key();
  p.sender_key = (*s)->key();
  p.receiver_client = std::move(*r);
  p.sender_client = std::move(*s);
  co_return Error();
}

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
  if (idle_count > 0) idle_.resize(idle_count);
  std::size_t next = 0;
  Error first;
  std::size_t running = 0;
  asio::steady_timer wake(io_, Clock::time_point::max());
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
    if (running == 0) break;
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    wake.expires_at(Clock::time_point::max());
  }
  co_return first;
}

void Worker::StartTraffic() {
  for (auto& p : pairs_) {
    asio::co_spawn(io_, ReceiveLoop(*p), asio::detached);
    asio::co_spawn(io_, SendLoop(*p), asio::detached);
  }
  guard_.reset();
}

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
  guard_.reset();
}

awaitable<void> Worker::SendLoop(Pair& p) {
  const std::size_t frame_len = protocol::kHeaderLen + protocol::kKeyLen + cfg_.size;
  // Frames are prebuilt back to back and written 64 KiB at a time, so that
  // one thread can send faster than the relay forwards.
  const std::size_t per_write = std::max<std::size_t>(kWriteBytes / frame_len, 1);
  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> zeros(cfg_.size, 0);
  for (std::size_t i = 0; i < per_write; ++i) AppendSendFrame(buf, p.receiver_key, zeros);
  const std::size_t data_off = protocol::kHeaderLen + protocol::kKeyLen;

  // Paced senders start at staggered offsets so they do not all fire at once.
  const double interval_ns = cfg_.rate > 0 ? 1e9 / cfg_.rate : 0;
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
      auto due_total = static_cast<std::uint64_t>(static_cast<double>(now - first) / interval_ns) + 1;
      if (due_total <= p.sent || now < last_batch + 1'000'000) {
        auto next = first + static_cast<std::int64_t>(interval_ns * static_cast<double>(p.sent));
        co_await sleep_until(std::max(next, last_batch + 1'000'000));
        continue;
      }
      n = static_cast<std::size_t>(std::min<std::uint64_t>(due_total - p.sent, per_write));
      // Behind by more than one write: the next write goes at once.
      if (due_total - p.sent <= per_write) last_batch = now;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* d = buf.data() + i * frame_len + data_off;
      std::uint64_t seq = p.sent + i;
      std::memcpy(d, &now, 8);
      std::memcpy(d + 8, &seq, 8);
    }
    Error e = co_await WriteBatch(p, Bytes(buf.data(), n * frame_len));
    if (e) break;
    p.sent += n;
    stats_.sent_total.Add(n);
    if (now >= sched_.measure) stats_.sent_window.Add(n);
  }
  p.sender_done = true;
  stats_.senders_done.Add(1);
}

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
  if (seq < p.next_seq) ++stats_.reordered;
  else p.next_seq = seq + 1;
  if (now >= sched_.measure && now < sched_.end) ++stats_.delivered_window;
  if (stamp >= sched_.measure && stamp < sched_.end) {
    stats_.received_by_stamp.Add(1);
    stats_.latency.Record(now - stamp);
  }
}

awaitable<void> Worker::ReceiveLoop(Pair& p) {
  // Large reads, and every frame the buffer holds taken without a
  // coroutine of its own: the receivers keep up with the relay.
  FrameConn& conn = p.receiver_client ? p.receiver_client->conn() : *p.receiver_conn;
  conn.SetChunk(kReadBytes);
  const std::uint8_t want = p.receiver_client ? protocol::kRecv : protocol::kSend;
  // The arrival time of every frame of one read is that read's.
  std::int64_t now = Now();
  for (;;) {
    auto f = conn.TryNext();
    if (!f) {
      if (Error e = co_await conn.Fill()) break;
      now = Now();
      continue;
    }
    if (!*f) break;
    const FrameView& v = **f;
    if (v.type != want) {
      // A relay's ERROR ends the receiver; PONG and the like are not data.
      if (v.type == protocol::kError) break;
      continue;
    }
    if (v.payload.size() < protocol::kKeyLen) {
      ++stats_.malformed;
      continue;
    }
    if (p.receiver_client && std::memcmp(v.payload.data(), p.sender_key.data(), protocol::kKeyLen) != 0) {
      ++stats_.misrouted;
      continue;
    }
    OnData(p, v.payload.subspan(protocol::kKeyLen), now);
  }
  p.receiver_done = true;
}

// Runs Setup on every worker and waits (bounded) for all of them. The state
// is shared with the workers, which may still finish after a time-out.
struct SetupState {
  Relaxed progress;
  std::atomic<unsigned> finished{0};
  std::mutex mu;
  Error first;
};

Error SetupAll(Workers& ws, const Config& cfg, std::uint64_t idle_total, std::uint64_t expect, const char* what) {
  auto st = std::make_shared<SetupState>();
  for (std::size_t i = 0; i < ws.list.size(); ++i) {
    Worker& w = *ws.list[i];
    std::uint64_t share = idle_total / ws.list.size() + (i < idle_total % ws.list.size() ? 1 : 0);
    auto run = [](Worker& w, std::uint64_t share, std::shared_ptr<SetupState> st) -> awaitable<Error> {
      co_return co_await w.Setup(share, st->progress);
    };
    asio::co_spawn(w.io(), run(w, share, st), [st](std::exception_ptr ex, Error e) {
      if (ex) e = Error::New("setup failed with an exception");
      if (e) {
        std::lock_guard lock(st->mu);
        if (!st->first) st->first = e;
      }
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

void StopAll(Workers& ws) {
  for (auto& w : ws.list) w->Post([wp = w.get()] { wp->CloseAll(); });
  for (auto& w : ws.list) w->Join();
}

}  // namespace vorn::programs::bench
