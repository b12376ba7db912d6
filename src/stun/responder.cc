#include "stun/responder.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "asio/net.h"
#include "common/log.h"
#include "stun/source_key.h"

namespace vorn::stun {

namespace {

constexpr std::array<std::uint8_t, 4> kCookieBytes{0x21, 0x12, 0xA4, 0x42};

// What the closer may still touch; cleared by Serve before it returns. Only
// read and written on Serve's executor.
struct CloserTargets {
  udp::socket* socket = nullptr;
  asio::steady_timer* timer = nullptr;
};

Error ReadError(const boost::system::error_code& ec, const std::string& local) {
  const std::string context = "read udp " + local;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error::Wrap(context, ErrClosed());
  }
  return Error::Wrap(context, FromBoost(ec));
}

// Suspends until `shutdown` is cancelled.
awaitable<void> WaitForShutdown(ShutdownContext& shutdown) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  auto target = std::make_shared<asio::steady_timer*>(&timer);
  const auto id = shutdown.OnCancel([ex, target] {
    asio::post(ex, [target] {
      if (*target) (*target)->cancel();
    });
  });
  while (!shutdown.Done()) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  shutdown.Remove(id);
  *target = nullptr;
}

}  // namespace

Responder::Responder(double rate, int burst, std::size_t cap)
    : per_source_rate_(rate),
      per_source_burst_(burst),
      max_limiters_(cap),
      metrics_(Metrics()),
      clock_([] { return TokenBucket::Clock::now(); }) {}

std::unique_ptr<Responder> Responder::New() {
  return NewWithLimitAndCap(kDefaultPerSourceRate, kDefaultPerSourceBurst, kDefaultMaxLimiters);
}

std::unique_ptr<Responder> Responder::NewWithLimitAndCap(double rate, int burst, std::size_t cap) {
  return std::unique_ptr<Responder>(new Responder(rate, burst, cap));
}

awaitable<Error> Responder::Serve(ShutdownContext& shutdown, udp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  boost::system::error_code lec;
  const udp::endpoint local_ep = socket.local_endpoint(lec);
  const std::string local = lec ? std::string("<closed>") : FormatEndpoint(local_ep);

  asio::steady_timer sweep_timer(ex);
  auto targets = std::make_shared<CloserTargets>(CloserTargets{&socket, &sweep_timer});
  // The closer: at shutdown, close the socket, which fails the pending read
  // and so ends the serving loop, and stop the sweeper's timer.
  const auto closer_id = shutdown.OnCancel([ex, targets] {
    asio::post(ex, [targets] {
      if (targets->socket == nullptr) return;
      boost::system::error_code ec;
      targets->socket->close(ec);
      targets->timer->cancel();
    });
  });

  auto result = co_await (ReadLoop(socket, local) || Sweeper(shutdown, sweep_timer));

  shutdown.Remove(closer_id);
  targets->socket = nullptr;
  targets->timer = nullptr;

  if (shutdown.Done()) co_return Error{};
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  // The sweeper ends on its own only at shutdown.
  co_return Error::Wrap("read udp " + local, ErrClosed());
}

awaitable<Error> Responder::ReadLoop(udp::socket& socket, const std::string& local) {
  std::array<std::uint8_t, kReceiveBufferSize> buf;
  Reply reply;
  udp::endpoint source;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), source, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadError(ec, local);
    Handle(socket, source, std::span<const std::uint8_t>(buf.data(), n), reply);
  }
}

awaitable<void> Responder::Sweeper(ShutdownContext& shutdown, asio::steady_timer& timer) {
  auto next = std::chrono::steady_clock::now() + sweep_interval_;
  while (!shutdown.Done()) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || shutdown.Done()) co_return;
    next += sweep_interval_;
    SweepIdle();
  }
}

void Responder::Handle(udp::socket& socket, const udp::endpoint& source, std::span<const std::uint8_t> datagram,
                       Reply& reply) {
  const int family = source.data()->sa_family;
  if (family != AF_INET && family != AF_INET6) {
    metrics_.drop_malformed.Inc();
    return;
  }
  if (datagram.size() < kHeaderSize ||
      !std::equal(kCookieBytes.begin(), kCookieBytes.end(), datagram.begin() + 4)) {
    metrics_.drop_malformed.Inc();
    return;
  }

  // Decode a copy, so that nothing decoded points into the receive buffer.
  std::array<std::uint8_t, kReceiveBufferSize> copy;
  const std::size_t n = std::min(datagram.size(), copy.size());
  std::memcpy(copy.data(), datagram.data(), n);
  auto msg = Decode(std::span<const std::uint8_t>(copy.data(), n));
  if (!msg) {
    metrics_.drop_malformed.Inc();
    return;
  }
  const auto [method, cls] = SplitType(msg->type);
  if (method != kMethodBinding || cls != MessageClass::kRequest) {
    metrics_.drop_not_binding.Inc();
    return;
  }

  std::array<std::uint8_t, 16> ip_bytes;
  std::span<const std::uint8_t> ip;
  const asio::ip::address addr = source.address();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::memcpy(ip_bytes.data(), b.data(), b.size());
    ip = std::span<const std::uint8_t>(ip_bytes.data(), b.size());
  } else {
    const auto b = addr.to_v6().to_bytes();
    std::memcpy(ip_bytes.data(), b.data(), b.size());
    ip = std::span<const std::uint8_t>(ip_bytes.data(), b.size());
  }
  SourceKeyBuffer key_buf;
  if (!Allow(FormatSourceKey(ip, key_buf))) return;

  if (Error err = reply.Build(kTypeBindingSuccess, msg->transaction_id, ip, source.port()); err) {
    metrics_.drop_build_error.Inc();
    return;
  }
  boost::system::error_code ec;
  socket.send_to(asio::buffer(reply.Bytes().data(), reply.Bytes().size()), source, 0, ec);
  if (ec) return;  // not counted, not logged
  metrics_.bindings_served.Inc();
}

bool Responder::Allow(std::string_view key) {
  std::shared_ptr<TokenBucket> bucket;
  {
    std::lock_guard lock(mu_);
    if (auto it = limiters_.find(key); it != limiters_.end()) {
      bucket = it->second;
    } else {
      if (limiters_.size() >= max_limiters_) {
        SweepIdleLocked();
        if (limiters_.size() >= max_limiters_) {
          metrics_.drop_overflow.Inc();
          return false;
        }
      }
      bucket = std::make_shared<TokenBucket>(per_source_rate_, per_source_burst_, clock_());
      limiters_.emplace(std::string(key), bucket);
    }
  }
  // The token is taken outside mu_. A sweep that removes this bucket
  // meanwhile does not change the decision about this datagram.
  if (bucket->Take(clock_())) return true;
  metrics_.drop_rate_limited.Inc();
  return false;
}

void Responder::SweepIdle() {
  std::lock_guard lock(mu_);
  SweepIdleLocked();
}

void Responder::SweepIdleLocked() {
  const auto now = clock_();
  std::erase_if(limiters_, [&](const auto& entry) { return entry.second->Peek(now) >= per_source_burst_; });
}

std::size_t Responder::Tracked() const {
  std::lock_guard lock(mu_);
  return limiters_.size();
}

awaitable<void> RunTask(ShutdownContext& shutdown, udp::socket socket) {
  auto responder = Responder::New();
  Error err = co_await responder->Serve(shutdown, socket);
  if (err && !err.Is(ErrClosed())) log::Printf("vorn: stun responder error: {}", err.message());
  if (!shutdown.Done()) co_await WaitForShutdown(shutdown);
}

}  // namespace vorn::stun
