#include "stun/responder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "asio/net.h"
#include "common/accept_backoff.h"
#include "common/log.h"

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

// The serving loop's buffers, made once: per slot of a batch a receive
// buffer, the source's address and a reply, and the message headers of both
// directions.
struct Batch {
  Batch() {
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      in_iov[i] = {buf[i].data(), buf[i].size()};
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &from[i];
      out[i].msg_hdr.msg_iov = &out_iov[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Ready for the next recvmmsg into slots [1, kBatchSize).
  void ResetIn() {
    for (std::size_t i = 1; i < kBatchSize; ++i) {
      in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      in[i].msg_hdr.msg_controllen = 0;
      in[i].msg_hdr.msg_flags = 0;
      in[i].msg_len = 0;
    }
  }

  std::array<std::array<std::uint8_t, kReceiveBufferSize>, kBatchSize> buf;
  std::array<sockaddr_storage, kBatchSize> from{};
  std::array<iovec, kBatchSize> in_iov{};
  std::array<mmsghdr, kBatchSize> in{};
  std::array<Reply, kBatchSize> reply;
  std::array<iovec, kBatchSize> out_iov{};
  std::array<mmsghdr, kBatchSize> out{};
};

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
  const auto batch = std::make_unique<Batch>();
  Batch& b = *batch;
  const int fd = socket.native_handle();
  udp::endpoint first;
  asio::steady_timer backoff(socket.get_executor());
  std::chrono::nanoseconds delay{0};
  for (;;) {
    // The first datagram through Asio, which reads at once when one is
    // queued and otherwise waits for the socket to become readable...
    boost::system::error_code ec;
    std::size_t n = 0;
    if (const int fault = read_fault_ ? read_fault_() : 0; fault != 0) {
      ec = boost::system::error_code(fault, boost::system::system_category());
    } else {
      std::tie(ec, n) =
          co_await socket.async_receive_from(asio::buffer(b.buf[0]), first, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      const std::string_view reason =
          ec.category() == boost::system::system_category() ? TransientReadReason(ec.value()) : std::string_view{};
      if (reason.empty()) co_return ReadError(ec, local);
      metrics_.read_retries.WithLabelValues({std::string(reason)}).Inc();
      delay = NextAcceptRetryDelay(delay);
      backoff.expires_after(delay);
      auto [wec] = co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelled only when Serve stops the loop.
      if (wec) co_return ReadError(asio::error::operation_aborted, local);
      continue;
    }
    delay = std::chrono::nanoseconds{0};
    std::memcpy(&b.from[0], first.data(), first.size());
    b.in[0].msg_hdr.msg_namelen = static_cast<socklen_t>(first.size());
    b.in[0].msg_len = static_cast<unsigned>(n);

    // ...and whatever else is queued, up to a batch, without waiting.
    b.ResetIn();
    std::size_t count = 1;
    Error later;  // a read error behind the first datagram, reported after it
    const int more = ::recvmmsg(fd, &b.in[1], kBatchSize - 1, MSG_DONTWAIT, nullptr);
    if (more > 0) {
      count += static_cast<std::size_t>(more);
    } else if (more < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      if (const std::string_view reason = TransientReadReason(err); !reason.empty()) {
        // Counted here; a cause that lasts fails the next read, which backs off.
        metrics_.read_retries.WithLabelValues({std::string(reason)}).Inc();
      } else {
        later = ReadError(boost::system::error_code(err, boost::system::system_category()), local);
      }
    }

    std::size_t answers = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto* source = reinterpret_cast<const sockaddr*>(&b.from[i]);
      Reply& reply = b.reply[answers];
      if (!Admit(source, b.in[i].msg_hdr.msg_namelen, std::span<const std::uint8_t>(b.buf[i].data(), b.in[i].msg_len),
                 reply)) {
        continue;
      }
      const auto bytes = reply.Bytes();
      b.out_iov[answers] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      b.out[answers].msg_hdr.msg_name = &b.from[i];
      b.out[answers].msg_hdr.msg_namelen = b.in[i].msg_hdr.msg_namelen;
      ++answers;
    }
    SendReplies(fd, b.out.data(), answers);
    if (later) co_return later;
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
  if (!Admit(source.data(), static_cast<socklen_t>(source.size()), datagram, reply)) return;
  const auto bytes = reply.Bytes();
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  mmsghdr msg{};
  msg.msg_hdr.msg_name = const_cast<sockaddr*>(source.data());
  msg.msg_hdr.msg_namelen = static_cast<socklen_t>(source.size());
  msg.msg_hdr.msg_iov = &iov;
  msg.msg_hdr.msg_iovlen = 1;
  SendReplies(socket.native_handle(), &msg, 1);
}

bool Responder::Admit(const sockaddr* source, socklen_t source_len, std::span<const std::uint8_t> datagram,
                      Reply& reply) {
  std::span<const std::uint8_t> ip;
  std::uint16_t port = 0;
  if (source->sa_family == AF_INET && source_len >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(source);
    ip = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&a->sin_addr), 4);
    port = ntohs(a->sin_port);
  } else if (source->sa_family == AF_INET6 && source_len >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(source);
    ip = std::span<const std::uint8_t>(a->sin6_addr.s6_addr, 16);
    port = ntohs(a->sin6_port);
  } else {
    metrics_.drop_malformed.Inc();
    return false;
  }
  datagram = datagram.first(std::min(datagram.size(), kReceiveBufferSize));
  if (datagram.size() < kHeaderSize ||
      !std::equal(kCookieBytes.begin(), kCookieBytes.end(), datagram.begin() + 4)) {
    metrics_.drop_malformed.Inc();
    return false;
  }
  // The decoded message views the datagram, which stays put until the
  // batch is answered.
  auto msg = Decode(datagram);
  if (!msg) {
    metrics_.drop_malformed.Inc();
    return false;
  }
  const auto [method, cls] = SplitType(msg->type);
  if (method != kMethodBinding || cls != MessageClass::kRequest) {
    metrics_.drop_not_binding.Inc();
    return false;
  }

  if (!Allow(*MakeAddressKey(ip, kSourcePrefixBits))) return false;

  if (Error err = reply.Build(kTypeBindingSuccess, msg->transaction_id, ip, port); err) {
    metrics_.drop_build_error.Inc();
    return false;
  }
  return true;
}

std::size_t Responder::SendReplies(int fd, mmsghdr* msgs, std::size_t n) {
  std::size_t i = 0, sent = 0;
  while (i < n) {
    const unsigned left = static_cast<unsigned>(n - i);
    const int r = send_batch_ ? send_batch_(fd, msgs + i, left, MSG_DONTWAIT)
                              : ::sendmmsg(fd, msgs + i, left, MSG_DONTWAIT);
    if (r > 0) {
      i += static_cast<std::size_t>(r);
      sent += static_cast<std::size_t>(r);
      continue;
    }
    const int err = r < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      // No room: the rest are dropped rather than waited for.
      metrics_.unsent_send_buffer_full.Add(n - i);
      break;
    }
    metrics_.unsent_send_error.Inc();
    ++i;  // this reply cannot be sent at all
  }
  if (sent > 0) metrics_.bindings_served.Add(sent);
  return sent;
}

bool Responder::Allow(const AddressKey& key) {
  std::shared_ptr<TokenBucket> bucket;
  {
    std::lock_guard lock(mu_);
    if (auto it = limiters_.find(key); it != limiters_.end()) {
      bucket = it->second;
    } else {
      if (limiters_.size() >= max_limiters_) {
        // A sweep before no_free_before_ cannot free an entry, so a flood
        // of new sources against a full table costs one sweep per refill
        // time, not one per datagram.
        if (clock_() >= no_free_before_) SweepIdleLocked();
        if (limiters_.size() >= max_limiters_) {
          metrics_.drop_overflow.Inc();
          return false;
        }
      }
      bucket = std::make_shared<TokenBucket>(per_source_rate_, per_source_burst_, clock_());
      limiters_.emplace(key, bucket);
      // The new bucket may fill before the earliest time the last sweep saw.
      no_free_before_ = TokenBucket::TimePoint::min();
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
  ++sweeps_;
  // The least number of tokens any remaining bucket lacks: until that many
  // have refilled, no entry can be full, whatever is taken meanwhile.
  double least_missing = std::numeric_limits<double>::infinity();
  std::erase_if(limiters_, [&](const auto& entry) {
    const double tokens = entry.second->Peek(now);
    if (tokens >= per_source_burst_) return true;
    least_missing = std::min(least_missing, per_source_burst_ - tokens);
    return false;
  });
  if (limiters_.empty() || per_source_rate_ <= 0 || !std::isfinite(least_missing / per_source_rate_)) {
    no_free_before_ = limiters_.empty() ? TokenBucket::TimePoint::min() : TokenBucket::TimePoint::max();
    return;
  }
  // Rounded down, so that the next sweep is never later than it could free
  // an entry.
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(least_missing / per_source_rate_));
  no_free_before_ = now + wait;
}

std::size_t Responder::Tracked() const {
  std::lock_guard lock(mu_);
  return limiters_.size();
}

std::string_view TransientReadReason(int err) {
  switch (err) {
    case ENOBUFS:
      return "enobufs";
    case ENOMEM:
      return "enomem";
    case EINTR:
      return "eintr";
    case ECONNREFUSED:
      return "econnrefused";
    case EHOSTUNREACH:
      return "ehostunreach";
    case ENETUNREACH:
      return "enetunreach";
    case EHOSTDOWN:
    case ENETDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EMSGSIZE:
    case EACCES:
    case EOPNOTSUPP:
      return "icmp_other";
    default:
      return {};
  }
}

awaitable<void> RunTask(ShutdownContext& shutdown, udp::socket socket, std::unique_ptr<Responder> responder) {
  if (!responder) responder = Responder::New();
  const StunMetrics& m = Metrics();
  m.serving.Set(1);
  Error err = co_await responder->Serve(shutdown, socket);
  if (err && !err.Is(ErrClosed())) log::Printf("vorn: stun responder error: {}", err.message());
  // Closed, a datagram sent to the port is refused at once (ICMP port
  // unreachable) instead of waiting out the client's time-out.
  boost::system::error_code ec;
  socket.close(ec);
  m.serving.Set(0);
}

}  // namespace vorn::stun
