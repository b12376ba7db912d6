/*
 * Opens client connections, plain TCP or TLS, and runs both behind one stream interface. Dial
 * splits the address, takes literals as they are, sends names to the lookup threads, connects, and
 * with TLS on completes the handshake before it hands out the stream. Two things are shared by the
 * process, each under its own mutex: the TLS contexts, and the lookup object with its cache, job
 * queue and waiting askers. An asker sleeps on a timer on its own executor, and a lookup thread
 * wakes it by posting a cancel there.
 */
#include "client/stream.h"

#include <charconv>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "asio/net.h"
#include "common/format.h"

namespace vorn::client {

namespace {

// Small writes go out at once instead of waiting for earlier data to be acknowledged. A failure
// costs only delay and is ignored.
void SetNoDelay(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
}

// A duration of 0 or less leaves its options as they are. The results are dropped, so a kernel
// that refuses an option does not fail the connection.
void SetSocketLiveness(tcp::socket& s, std::chrono::milliseconds idle, std::chrono::milliseconds user_timeout) {
  int fd = s.native_handle();
  if (idle.count() > 0) {
    int on = 1;
    // The kernel takes whole seconds and refuses 0, hence the rounding up and the minimum of 1.
    int secs = static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(idle).count()));
    int intvl = 1;
    // Probes go out one second apart, so their number fills the time left after the idle period:
    // idle 1500 ms and a limit of 10000 ms give secs = 2 and cnt = 10 - 2 = 8. Without a limit the
    // difference is negative and cnt becomes 1.
    int cnt = std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(user_timeout).count()) - secs);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  }
  if (user_timeout.count() > 0) {
    // The cap is applied before the narrowing, so a huge duration becomes the largest positive int
    // and does not wrap to a short one.
    unsigned ms = static_cast<unsigned>(std::min<std::int64_t>(user_timeout.count(), 0x7fffffff));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
}

std::string RemoteOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

// The reads and writes of both streams, over the Asio stream `s`.
template <typename S>
awaitable<std::expected<std::size_t, Error>> ReadSomeFrom(S& s, std::span<std::uint8_t> buf) {
  boost::system::error_code ec;
  // This returns as soon as some bytes are there, possibly fewer than the buffer holds. The end of
  // the connection arrives as an error code, not as a count of 0.
  std::size_t n =
      co_await s.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(StreamError(ec, "read"));
  co_return n;
}

template <typename S>
awaitable<Error> WriteAll(S& s, std::span<const asio::const_buffer> bufs) {
  boost::system::error_code ec;
  // Partial writes are repeated until all of the buffers are out. The buffers only point at the
  // caller's memory, which must stay unchanged until then, and no second write may start on the
  // stream meanwhile.
  co_await asio::async_write(s, bufs, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StreamError(ec, "write");
  co_return Error();
}

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : sock_(std::move(s)) {
    SetNoDelay(sock_);
    // Taken while the socket is connected and kept, since a closed socket can no longer tell its
    // peer.
    remote_ = RemoteOf(sock_);
  }

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    return ReadSomeFrom(sock_, buf);
  }
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override { return WriteAll(sock_, bufs); }

  // Ends only the sending side: the peer reads the end of the stream, while data from it can still
  // be read here.
  awaitable<Error> CloseWrite() override {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return StreamError(ec, "shutdown");
    co_return Error();
  }

  // Reads and writes still under way end with operation_aborted. An error of the close itself is
  // dropped, so a second call does no harm.
  void Close() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  bool IsTls() const override { return false; }
  asio::any_io_executor executor() override { return sock_.get_executor(); }
  void SetLiveness(std::chrono::milliseconds idle, std::chrono::milliseconds user_timeout) override {
    SetSocketLiveness(sock_, idle, user_timeout);
  }

 private:
  tcp::socket sock_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::shared_ptr<asio::ssl::context> ctx, tcp::socket s) : ctx_(std::move(ctx)), ssl_(std::move(s), *ctx_) {
    SetNoDelay(ssl_.next_layer());
    remote_ = RemoteOf(ssl_.next_layer());
  }

  asio::ssl::stream<tcp::socket>& ssl() { return ssl_; }

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    return ReadSomeFrom(ssl_, buf);
  }
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override { return WriteAll(ssl_, bufs); }

  awaitable<Error> CloseWrite() override {
    // close_notify, then wait for the peer's end of the connection; the
    // relay closes without close_notify, which ends the shutdown as well.
    boost::system::error_code ec;
    co_await ssl_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) co_return StreamError(ec, "shutdown");
    co_return Error();
  }

  // Closes the TCP socket underneath without a close_notify, so there is nothing to wait for;
  // CloseWrite is the orderly way.
  void Close() override {
    boost::system::error_code ec;
    ssl_.next_layer().close(ec);
  }

  bool IsTls() const override { return true; }
  asio::any_io_executor executor() override { return ssl_.get_executor(); }
  void SetLiveness(std::chrono::milliseconds idle, std::chrono::milliseconds user_timeout) override {
    SetSocketLiveness(ssl_.next_layer(), idle, user_timeout);
  }

 private:
  // Has to stay declared before the SSL stream, which the constructor builds from this context:
  // members are initialised in the order of declaration.
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> ssl_;
};

// Takes the oldest entry of this thread's OpenSSL error queue and empties the rest, so that what
// is left over is not blamed on a later call.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::expected<std::shared_ptr<asio::ssl::context>, Error> NewClientContext(const TlsOptions& tls) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Returns before a trust store is loaded, so in this mode the CA file is neither read nor
  // checked.
  if (tls.insecure) {
    ctx->set_verify_mode(asio::ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  // A CA file replaces the system's trust store, it does not add to it.
  if (!tls.ca_file.empty()) {
    ctx->load_verify_file(tls.ca_file, ec);
    if (ec) return std::unexpected(Error::New(fmt::format("tls: load CA file {}: {}", tls.ca_file, ec.message())));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(Error::New(fmt::format("tls: load system trust store: {}", ec.message())));
  }
  return ctx;
}

// The context for `tls`, built once per process for each CA file and
// verification mode: loading a trust store costs far more than a
// connection, and one context serves any number of connections (the
// per-connection settings go on each connection's own SSL object). Only
// contexts that loaded are kept, so a failure is reported on every try.
std::expected<std::shared_ptr<asio::ssl::context>, Error> ClientContext(const TlsOptions& tls) {
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, std::shared_ptr<asio::ssl::context>> built;
  // Held during the load as well: connections that start together wait for one load instead of
  // each doing their own. A context stays for the life of the process, so a CA file changed on
  // disk is not read again.
  std::lock_guard lock(mu);
  // The CA file is left out of the key when it is not used, so insecure connections share one
  // context whatever file they name.
  auto key = std::make_pair(tls.insecure ? std::string() : tls.ca_file, tls.insecure);
  if (auto it = built.find(key); it != built.end()) return it->second;
  auto ctx = NewClientContext(tls);
  if (ctx) built.emplace(std::move(key), *ctx);
  return ctx;
}


// ---------------------------------------------------------------------------
// Name lookups off the event loops.

using LookupResult = std::expected<std::vector<asio::ip::address>, Error>;

// Blocks its thread for as long as the resolver takes, so it must not be called from an event
// loop.
LookupResult SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo lists an address once for each type, and the result would
  // hold repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(Error::New(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
  std::vector<asio::ip::address> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (p->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope id names the interface, without which a link-local address cannot be connected
      // to.
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected(Error::New(fmt::format("lookup {}: no address", host)));
  return out;
}

// One asker waiting for a lookup: woken on its own executor.
struct LookupWaiter {
  explicit LookupWaiter(asio::any_io_executor ex) : timer(ex) {}
  // Serves two ends: its expiry is the asker's time-out, and a cancel means that the answer is in.
  asio::steady_timer timer;
  std::optional<LookupResult> result;  // under Lookups::mu
};

// The process's lookups: a few threads (made on first use and never ended,
// so that a lookup that never returns cannot hold up the process's exit),
// the names being looked up with their askers, and the addresses found in
// the last kKeep. A failure is not kept: it reaches the askers of that
// lookup only, and the next ask looks again (one resolver hiccup must not
// fail every connection to the name for a while). Made once and never
// destroyed.
class Lookups {
 public:
  static Lookups& Get() {
    static Lookups* l = new Lookups();
    return *l;
  }

  // Registers `w` for `host`; true when the answer was already at hand (then
  // it is in w->result).
  bool Ask(const std::string& host, const std::shared_ptr<LookupWaiter>& w) {
    // The look into the cache and the joining of the askers happen under one lock, so a lookup
    // cannot finish between them and leave the asker unserved.
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (auto it = cache_.find(host); it != cache_.end()) {
      if (it->second.expires > now) {
        w->result = it->second.result;
        return true;
      }
      cache_.erase(it);
    }
    auto& askers = pending_[host];
    askers.push_back(w);
    // Only the first asker queues the name; later ones join its list, which stays until the lookup
    // ends. Askers that gave up still count, so a name under way is not queued twice.
    if (askers.size() == 1) {
      jobs_.push_back(host);
      // Each new job starts a thread until there are four: of five names asked at once, the fifth
      // waits in the queue. The new thread blocks on the mutex until this call returns.
      if (threads_ < kThreads) {
        ++threads_;
        std::thread([this] { Work(); }).detach();
      }
      cv_.notify_one();
    }
    return false;
  }

  // Needs the lock because a lookup thread may be storing the answer just as the asker times out.
  // An empty return means that no answer has come.
  std::optional<LookupResult> Take(const std::shared_ptr<LookupWaiter>& w) {
    std::lock_guard lock(mu_);
    return std::move(w->result);
  }

  void SetFn(LookupFn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
    // Addresses found by the previous function must not be served for the new one.
    cache_.clear();
  }

 private:
  static constexpr int kThreads = 4;
  // getaddrinfo gives no record lifetime: a short one, so that a relay
  // moved to a new address is followed soon.
  static constexpr auto kKeep = std::chrono::seconds(10);

  struct Cached {
    LookupResult result;
    std::chrono::steady_clock::time_point expires;
  };

  void Work() {
    // The mutex is held except during the lookup itself, so a slow name holds up neither new
    // askers nor the other threads.
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      std::string host = std::move(jobs_.front());
      jobs_.pop_front();
      // A copy, so that SetFn can replace the function while this one runs. It has to return
      // failures as values: an exception leaving a detached thread ends the process.
      LookupFn fn = fn_;
      lock.unlock();
      LookupResult r = fn ? fn(host) : SystemLookup(host);
      lock.lock();
      if (r) {
        cache_[host] = Cached{r, std::chrono::steady_clock::now() + kKeep};
      } else {
        cache_.erase(host);
      }
      auto it = pending_.find(host);
      if (it == pending_.end()) continue;
      for (auto& weak : it->second) {
        // An asker that gave up is gone; the others are woken on their
        // executors.
        if (auto w = weak.lock()) {
          w->result = r;
          // A timer must not be touched from two threads, so the cancel runs on the asker's
          // executor. On one that runs a handler at a time it also comes after the asker has begun
          // to wait; an earlier cancel would wake nobody. The captured pointer keeps the timer
          // alive until then.
          asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
        }
      }
      pending_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> jobs_;
  // Weak, so that an asker that times out is freed with its coroutine and not kept until a slow
  // lookup ends.
  std::map<std::string, std::vector<std::weak_ptr<LookupWaiter>>> pending_;
  std::map<std::string, Cached> cache_;
  LookupFn fn_;
  int threads_ = 0;
};

}  // namespace

void SetLookupForTest(LookupFn fn) { Lookups::Get().SetFn(std::move(fn)); }

awaitable<LookupResult> LookupHost(std::string host, std::chrono::steady_clock::duration timeout) {
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (!aec) co_return std::vector<asio::ip::address>{ip};
  auto w = std::make_shared<LookupWaiter>(co_await asio::this_coro::executor);
  // Set before Ask, which makes the waiter known to the lookup threads.
  w->timer.expires_after(timeout);
  if (!Lookups::Get().Ask(host, w)) {
    boost::system::error_code ec;
    // Expiry and cancel both go on to Take, which alone decides, so an answer that arrives right
    // at the deadline is still used.
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (auto r = Lookups::Get().Take(w)) co_return std::move(*r);
  co_return std::unexpected(
      Error::Wrap(fmt::format("lookup {}: no answer within {}", host,
                              FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout))),
                  ErrTimeout()));
}

std::unique_ptr<Stream> NewTcpStream(tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

awaitable<std::expected<std::unique_ptr<Stream>, Error>> NewTlsStream(tcp::socket socket, const TlsOptions& tls,
                                                                     std::string_view host) {
  auto ctx = ClientContext(tls);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto s = std::make_unique<TlsStream>(std::move(*ctx), std::move(socket));
  SSL* ssl = s->ssl().native_handle();
  std::string name = tls.server_name.empty() ? std::string(host) : tls.server_name;
  boost::system::error_code aec;
  // The comma runs the parse first and then tests the code it set.
  bool is_ip = !name.empty() && (asio::ip::make_address(name, aec), !aec);
  // SNI carries names only, never address literals.
  if (!name.empty() && !is_ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    co_return std::unexpected(Error::New("tls: set server name: " + OpenSSLErrorText()));
  }
  // The chain check alone would accept a certificate that a trusted CA issued for another host. An
  // address is compared with the certificate's IP entries, a name with its DNS names, and this has
  // to be set before the handshake.
  if (!tls.insecure && !name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) co_return std::unexpected(Error::New("tls: set verified name: " + OpenSSLErrorText()));
  }
  boost::system::error_code ec;
  co_await s->ssl().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // An abort is taken to mean that a time limit around this call cancelled it.
    if (ec == asio::error::operation_aborted) co_return std::unexpected(ErrTimeout());
    std::string msg = "tls handshake: " + (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof
                                               ? std::string("connection closed by peer")
                                               : ec.message());
    // The error code says only that verification failed; the result kept by the connection tells
    // why, such as an expired certificate.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) msg += fmt::format(" ({})", X509_verify_cert_error_string(vr));
    ERR_clear_error();
    co_return std::unexpected(Error::FromCode(ec, msg));
  }
  co_return std::unique_ptr<Stream>(std::move(s));
}

std::optional<std::pair<asio::ip::address, unsigned short>> LiteralHostPort(std::string_view host,
                                                                           std::string_view port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  unsigned n = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The port text must be used up to its end: "80x" stops at the x, an empty text has no digits,
  // and 70000 is above 65535, so each gives null.
  if (ec || err != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
  return std::pair{ip, static_cast<unsigned short>(n)};
}

// The address and the options are only referred to, so the caller has to keep them alive until the
// coroutine ends. Only the lookup has a time limit here; a limit on the connect and the handshake
// has to be put around the call, as the relay probe does.
awaitable<std::expected<std::unique_ptr<Stream>, Error>> Dial(std::string_view addr, const TlsOptions& tls) {
  auto fail = [&](const Error& e) { return std::unexpected(Error::Wrap(fmt::format("dial {}", addr), e)); };
  auto hp = SplitHostPort(addr);
  if (!hp) co_return std::unexpected(hp.error());
  // An address such as ":8443" means this machine.
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // An IP literal and a numeric port need no lookup: Asio looks names up on
  // one thread per event loop, where a thousand clients reconnecting at
  // once would queue behind each other.
  std::vector<tcp::endpoint> endpoints;
  if (auto lit = LiteralHostPort(host, hp->port)) {
    endpoints.emplace_back(lit->first, lit->second);
  } else {
    auto port = LiteralHostPort("0.0.0.0", hp->port);
    if (!port) co_return fail(Error::New(fmt::format("port {} is not a number", Quote(hp->port))));
    auto addrs = co_await LookupHost(host, std::chrono::seconds(10));
    if (!addrs) co_return fail(addrs.error());
    for (const auto& a : *addrs) endpoints.emplace_back(a, port->second);
  }
  tcp::socket sock(ex);
  // The addresses are tried in order until one accepts; when none does, the error is that of the
  // last.
  co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(StreamError(ec, "connect"));
  if (!tls.enabled) co_return NewTcpStream(std::move(sock));
  // The host goes along as written, not as the address it resolved to, since the certificate is
  // checked against it when no server name is set.
  auto s = co_await NewTlsStream(std::move(sock), tls, host);
  if (!s) co_return fail(s.error());
  co_return std::move(*s);
}

}  // namespace vorn::client
