#include "relay/transport/tls.h"

#include "relay/transport/deadline.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include "asio/net.h"
#include "common/log.h"
#include "common/shutdown.h"

namespace vorn::relay {

namespace {

using detail::Bounded;
using detail::DeadlineOp;

// A BIO over a non-blocking socket that sends with MSG_NOSIGNAL: a write to
// a peer that has gone away fails with EPIPE instead of raising SIGPIPE
// (OpenSSL's socket BIO uses write()). The descriptor is the BIO's data;
// the connection owns it.
int SockRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))), buf,
                     static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int SockWrite(BIO* b, const char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))), buf,
                     static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

long SockCtrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Made once; never freed.
BIO_METHOD* SockMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vorn socket");
    if (meth) {
      BIO_meth_set_read(meth, SockRead);
      BIO_meth_set_write(meth, SockWrite);
      BIO_meth_set_ctrl(meth, SockCtrl);
    }
    return meth;
  }();
  return m;
}

class TlsConn;

// The TLS connections of one event loop (one thread) that keep their record
// buffers between operations, and whether the task that sweeps them runs.
// Every kSweepPeriod the task gives back the buffers of each connection
// that did no reading or writing since the sweep before; the connection
// then takes buffers per record again until it is busy again. The list is
// changed on the loop's thread, except by a connection whose last owner
// lets go of it on another thread: hence the lock.
struct BufferSweep {
  static constexpr auto kSweepPeriod = std::chrono::seconds(1);
  std::mutex mu;
  std::vector<TlsConn*> conns;  // guarded by mu
  bool running = false;         // guarded by mu

  // This thread's sweep, made on first use.
  static std::shared_ptr<BufferSweep> ForThisThread() {
    thread_local std::weak_ptr<BufferSweep> current;
    auto s = current.lock();
    if (!s) {
      s = std::make_shared<BufferSweep>();
      current = s;
    }
    return s;
  }
};

awaitable<void> SweepLoop(std::shared_ptr<BufferSweep> sweep);

// TLS straight over the non-blocking socket: OpenSSL reads and writes the
// descriptor itself (a socket BIO), and the connection waits for readiness
// with the socket's own waits. So no buffers sit between OpenSSL and the
// socket. A quiet connection runs with SSL_MODE_RELEASE_BUFFERS (set on
// the context): OpenSSL holds its record buffers only while a record is in
// flight, and an idle connection keeps its SSL object and nothing else. A
// busy one (kBusyAfter reads or writes of data) keeps its buffers between
// records instead of freeing and allocating them for each, until the
// loop's sweep (BufferSweep) finds it quiet and gives them back.
//
// Reads (the handler) and writes (the writer task) run on the event loop
// in turns; each OpenSSL call finishes without waiting, and a write that
// waits for the socket is retried with the same bytes.
class TlsConn final : public Conn {
 public:
  TlsConn(tcp::socket s, std::shared_ptr<TlsConfig> config) : config_(std::move(config)), sock_(std::move(s)) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    sock_.non_blocking(true, ec);
    fd_ = sock_.native_handle();
    ssl_ = SSL_new(config_->context().native_handle());
    BIO* bio = ssl_ && SockMethod() ? BIO_new(SockMethod()) : nullptr;
    if (!bio) {
      // Out of memory: every operation fails.
      if (ssl_) SSL_free(ssl_);
      ssl_ = nullptr;
      ERR_clear_error();
    } else {
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
      BIO_set_init(bio, 1);
      SSL_set_bio(ssl_, bio, bio);  // the SSL object owns the BIO
      SSL_set_accept_state(ssl_);
    }
  }
  ~TlsConn() override {
    if (sweep_) {
      std::lock_guard lock(sweep_->mu);
      if (listed_) UnlistLocked();
    }
    if (ssl_) SSL_free(ssl_);
  }

  // Data reads and writes after which a connection keeps its record
  // buffers: more than registering takes.
  static constexpr unsigned kBusyAfter = 8;

  // For the sweep, under its lock: gives back the record buffers of a
  // connection that neither read nor wrote since the last sweep, unless a
  // record is in flight, and from then on takes them per record again;
  // true when it did (the connection has left the list).
  bool SweepLocked() {
    if (std::exchange(used_, false)) return false;
    if (ssl_ && SSL_free_buffers(ssl_) != 1) return false;
    if (ssl_) SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    ops_ = 0;
    UnlistLocked();
    return true;
  }

  bool IsTls() const override { return true; }

  awaitable<Error> Handshake(ShutdownContext& shutdown, Clock::time_point deadline) override {
    std::weak_ptr<Conn> weak = weak_from_this();
    auto id = shutdown.OnCancel([weak] {
      if (auto c = weak.lock()) c->Shutdown();
    });
    Error err = co_await Io(read_op_, deadline, "tls handshake", [this] { return SSL_do_handshake(ssl_); });
    shutdown.Remove(id);
    co_return err;
  }

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto n = TryRead(buf);
      if (!n || *n > 0 || buf.empty()) co_return n;
      // Nothing decrypted is waiting: wait for the socket, then read again.
      if (Error e = co_await Wait(read_op_, read_deadline_, want_, "read")) co_return std::unexpected(e);
    }
  }

  // Decrypts what the socket holds now, record after record, as far as
  // `buf` goes: a busy peer's records cost one read batch, not one each.
  // A read that finds nothing gives back the read buffer of a quiet
  // connection (SSL_MODE_RELEASE_BUFFERS); a busy one keeps it.
  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) override {
    if (shut_.load(std::memory_order_acquire) || !ssl_) return std::unexpected(ErrClosed());
    if (buf.empty()) return 0;
    std::size_t total = 0;
    while (total < buf.size()) {
      if (eof_) {
        if (total) break;
        return std::unexpected(ErrEOF());
      }
      ERR_clear_error();
      errno = 0;
      std::size_t got = 0;
      int r = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &got);
      if (r == 1) {
        total += got;
        continue;
      }
      int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        want_ = code == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
        break;
      }
      if (code == SSL_ERROR_ZERO_RETURN) {
        eof_ = true;  // reported once what came before it is taken
        continue;
      }
      Error e = Failure(code, "read");
      if (total) {
        // Reported by the next read, after the bytes already decrypted.
        if (e.Is(ErrEOF())) eof_ = true;
        break;
      }
      return std::unexpected(e);
    }
    if (total) Used();
    return total;
  }

  // Waits for the socket (a quiet connection holding no record buffer); a
  // read then decrypts what arrived.
  awaitable<Error> WaitReadable() override {
    if (shut_.load(std::memory_order_acquire) || !ssl_) co_return ErrClosed();
    if (eof_ || SSL_has_pending(ssl_)) co_return Error();
    // The wait itself, rather than through Wait(): an idle connection waits
    // here, and one coroutine frame fewer stays allocated while it does.
    boost::system::error_code ec;
    bool timed_out = false;
    co_await Bounded(read_op_, *this, read_deadline_, ec, timed_out,
                     [&](auto token) { return sock_.async_wait(want_, std::move(token)); });
    if (!ec && !shut_.load(std::memory_order_acquire)) co_return Error();
    co_return Map(ec, timed_out, "read");
  }

  awaitable<Error> Write(const std::vector<asio::const_buffer>& bufs) override {
    // Gathered frames go out as full records (up to 16 KiB of plaintext
    // each) rather than one record and one system call per frame. Each
    // record's plaintext is gathered into this thread's scratch buffer
    // right before the call that takes it, so a batch costs no allocation
    // and a connection that waits for the socket holds no copy: the retry
    // gathers the same bytes again (the library accepts a moved buffer).
    const std::size_t len = asio::buffer_size(bufs);
    std::size_t off = 0;
    while (off < len) {
      std::size_t n = 0;
      Error err = co_await Io(write_op_, write_deadline_, "write", [&] {
        auto [data, size] = Gather(bufs, off);
        return SSL_write_ex(ssl_, data, size, &n);
      });
      if (err) co_return err;
      off += n;
    }
    if (len) Used();
    co_return Error();
  }

  void Close() override {
    {
      std::lock_guard lock(fd_mu_);
      shut_.store(true, std::memory_order_release);
      fd_ = -1;
    }
    boost::system::error_code ec;
    sock_.close(ec);
  }

  void Shutdown() override {
    // Under the lock, so that the descriptor cannot be closed (and reused)
    // by Close() on the event loop while this thread shuts it down.
    std::lock_guard lock(fd_mu_);
    if (shut_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  asio::any_io_executor executor() override { return sock_.get_executor(); }

 private:
  // Runs `call` (an OpenSSL call on ssl_) until it succeeds, waiting for
  // the socket as OpenSSL asks, each wait bounded by `deadline`.
  template <typename Call>
  awaitable<Error> Io(DeadlineOp& op, Clock::time_point deadline, std::string_view what, Call call) {
    for (;;) {
      if (shut_.load(std::memory_order_acquire) || !ssl_) co_return ErrClosed();
      ERR_clear_error();
      errno = 0;
      int r = call();
      if (r == 1) co_return Error();
      int code = SSL_get_error(ssl_, r);
      tcp::socket::wait_type w;
      if (code == SSL_ERROR_WANT_READ) w = tcp::socket::wait_read;
      else if (code == SSL_ERROR_WANT_WRITE) w = tcp::socket::wait_write;
      else co_return Failure(code, what);
      // A write that waits tells the send path its receiver is behind.
      const bool writing = &op == &write_op_;
      if (writing) write_waiting_.store(true, std::memory_order_release);
      Error e = co_await Wait(op, deadline, w, what);
      if (writing) write_waiting_.store(false, std::memory_order_release);
      if (e) co_return e;
    }
  }

  // The plaintext of the next record: from byte `off` of `bufs`, at most
  // kRecordPlaintext bytes; straight from the buffer when one holds them
  // all, otherwise copied into the thread's scratch buffer.
  static std::pair<const std::uint8_t*, std::size_t> Gather(const std::vector<asio::const_buffer>& bufs,
                                                           std::size_t off) {
    static constexpr std::size_t kRecordPlaintext = 16 * 1024;
    static thread_local std::unique_ptr<std::uint8_t[]> scratch;
    std::size_t i = 0;
    while (off >= bufs[i].size()) off -= bufs[i++].size();
    const auto* first = static_cast<const std::uint8_t*>(bufs[i].data()) + off;
    const std::size_t first_len = bufs[i].size() - off;
    if (first_len >= kRecordPlaintext || i + 1 == bufs.size()) return {first, std::min(first_len, kRecordPlaintext)};
    if (!scratch) scratch = std::make_unique_for_overwrite<std::uint8_t[]>(kRecordPlaintext);
    std::size_t n = 0;
    for (; i < bufs.size() && n < kRecordPlaintext; ++i, off = 0) {
      const std::size_t take = std::min(bufs[i].size() - off, kRecordPlaintext - n);
      std::memcpy(scratch.get() + n, static_cast<const std::uint8_t*>(bufs[i].data()) + off, take);
      n += take;
    }
    return {scratch.get(), n};
  }

  // One bounded wait for the socket.
  awaitable<Error> Wait(DeadlineOp& op, Clock::time_point deadline, tcp::socket::wait_type w, std::string_view what) {
    if (shut_.load(std::memory_order_acquire)) co_return ErrClosed();
    boost::system::error_code ec;
    bool timed_out = false;
    co_await Bounded(op, *this, deadline, ec, timed_out,
                     [&](auto token) { return sock_.async_wait(w, std::move(token)); });
    if (!ec && !shut_.load(std::memory_order_acquire)) co_return Error();
    co_return Map(ec, timed_out, what);
  }

  // The error of a failed OpenSSL call (not a wait for the socket).
  Error Failure(int code, std::string_view what) {
    if (shut_.load(std::memory_order_acquire)) {
      ERR_clear_error();
      return ErrClosed();
    }
    if (code == SSL_ERROR_ZERO_RETURN) return ErrEOF();
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // No library error: the system's, or none at all when the TCP stream
      // ended (without close_notify: the end just the same).
      int e = errno;
      if (e == 0) return ErrEOF();
      return StreamError(boost::system::error_code(e, boost::system::system_category()), what);
    }
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    return StreamError(boost::system::error_code(static_cast<int>(err), asio::error::get_ssl_category()), what);
  }

  Error Map(const boost::system::error_code& ec, bool timed_out, std::string_view op) {
    if (timed_out) return ErrTimeout();
    if (shut_.load(std::memory_order_acquire)) return ErrClosed();
    return StreamError(ec, op);
  }

  // A read or a write of data: counts towards keeping the record buffers,
  // and marks a connection that keeps them as not quiet.
  void Used() {
    used_ = true;
    if (listed_ || ++ops_ < kBusyAfter || !ssl_) return;
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    if (!sweep_) sweep_ = BufferSweep::ForThisThread();
    bool start;
    {
      std::lock_guard lock(sweep_->mu);
      sweep_index_ = sweep_->conns.size();
      sweep_->conns.push_back(this);
      listed_ = true;
      start = !std::exchange(sweep_->running, true);
    }
    if (start) StartTask(sock_.get_executor(), "tls buffer sweep", SweepLoop(sweep_));
  }

  // Leaves the sweep's list; under its lock.
  void UnlistLocked() {
    auto& list = sweep_->conns;
    list[sweep_index_] = list.back();
    list[sweep_index_]->sweep_index_ = sweep_index_;
    list.pop_back();
    listed_ = false;
  }

  std::shared_ptr<TlsConfig> config_;  // outlives the SSL object, which points into it
  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  DeadlineOp read_op_;  // reads and the handshake
  DeadlineOp write_op_;
  // What the last read that stopped short waits for.
  tcp::socket::wait_type want_ = tcp::socket::wait_read;
  bool eof_ = false;
  std::atomic<bool> shut_{false};
  std::mutex fd_mu_;
  int fd_ = -1;
  // Data reads and writes while quiet; once kBusyAfter, the buffers stay.
  unsigned ops_ = 0;
  // Read or written since the sweep's last look.
  bool used_ = false;
  // In the sweep's list (keeping the buffers); changed under its lock.
  bool listed_ = false;
  // The sweep of this connection's loop, once the connection was busy.
  std::shared_ptr<BufferSweep> sweep_;
  std::size_t sweep_index_ = 0;  // under the sweep's lock
};

awaitable<void> SweepLoop(std::shared_ptr<BufferSweep> sweep) {
  // The next busy connection starts a new task once this one has ended,
  // also when the event loop is destroyed while it waits.
  struct Ended {
    BufferSweep& s;
    bool said = false;
    ~Ended() {
      if (said) return;
      std::lock_guard lock(s.mu);
      s.running = false;
    }
  } ended{*sweep};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(BufferSweep::kSweepPeriod);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool empty;
    {
      std::lock_guard lock(sweep->mu);
      auto& list = sweep->conns;
      for (std::size_t i = 0; i < list.size();) {
        // One that leaves the list is replaced at i by the last one.
        if (!list[i]->SweepLocked()) ++i;
      }
      empty = list.empty();
      if (empty) {
        sweep->running = false;
        ended.said = true;
      }
    }
    if (empty) co_return;
  }
}

std::size_t KeepingBuffers() {
  auto s = BufferSweep::ForThisThread();
  std::lock_guard lock(s->mu);
  return s->conns.size();
}

class TlsListener final : public Listener {
 public:
  TlsListener(std::shared_ptr<Listener> tcp, std::shared_ptr<TlsConfig> config)
      : tcp_(std::move(tcp)), config_(std::move(config)) {}

  awaitable<std::expected<std::shared_ptr<Conn>, Error>> Accept() override {
    auto accepted = co_await tcp_->Accept();
    if (!accepted || !*accepted) co_return accepted;
    std::optional<tcp::socket> sock = (*accepted)->ReleaseSocket();
    if (!sock) {
      (*accepted)->Close();
      co_return std::unexpected(Error::New("vorn: tls: accepted connection has no TCP socket"));
    }
    co_return NewTlsConn(std::move(*sock), config_);
  }

  void Close() override { tcp_->Close(); }
  std::string Addr() const override { return tcp_->Addr(); }
  asio::any_io_executor executor() override { return tcp_->executor(); }

 private:
  std::shared_ptr<Listener> tcp_;
  std::shared_ptr<TlsConfig> config_;
};

}  // namespace

TlsConfig::TlsConfig(std::shared_ptr<CertReloader> reloader)
    : reloader_(std::move(reloader)), ctx_(asio::ssl::context::tls_server) {
  SSL_CTX* ctx = ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(ctx, &TlsConfig::SelectCertificate, this);
  // Record buffers only while a record is in flight (an idle connection
  // holds none; a busy one keeps them until it goes quiet, see TlsConn); a
  // write may complete a record at a time, resumed with the rest; a peer that ends the TCP stream without close_notify ends the
  // stream just the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Reads take what the socket holds (up to a record buffer) rather than a
  // record header and then its body: fewer system calls, and a handshake
  // that fails on bytes that are not TLS has read them, so closing the
  // connection ends it with a FIN rather than a reset.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // No session resumption: clients connect once and hold the connection,
  // so resumption would save nothing, while a TLS 1.3 ticket makes each
  // connection copy its session after the handshake and the session cache
  // keeps every TLS 1.2 session for minutes after its connection ends.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // The policy: forward secrecy and authenticated encryption only, the
  // server's order first, no renegotiation (see tls.h). A list the library
  // refuses is a programming error, reported like a context that cannot be
  // made.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(err), asio::error::get_ssl_category()), "tls policy");
  }
}

int TlsConfig::SelectCertificate(SSL* ssl, void* arg) {
  auto* self = static_cast<TlsConfig*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Holding the shared pointer keeps the certificate alive while it is
  // installed; the SSL object then keeps its own references.
  std::shared_ptr<const Cert> cert = self->reloader_->GetCertificate({name ? name : ""});
  if (!cert) return 0;
  return SSL_use_cert_and_key(ssl, cert->leaf(), cert->key(), cert->chain(), 1) == 1 ? 1 : 0;
}

std::expected<std::shared_ptr<TlsConfig>, Error> NewTlsConfig(std::shared_ptr<CertReloader> reloader) {
  try {
    return std::make_shared<TlsConfig>(std::move(reloader));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(FromBoost(e.code(), "tls config"));
  }
}

std::size_t TlsConnsKeepingBuffers() { return KeepingBuffers(); }

std::shared_ptr<Conn> NewTlsConn(tcp::socket socket, std::shared_ptr<TlsConfig> config) {
  return std::make_shared<TlsConn>(std::move(socket), std::move(config));
}

std::string_view HandshakeFailureReason(const Error& err) {
  if (IsTimeout(err)) return "timeout";
  const std::error_code code = err.code();
  const std::error_category& ssl = asio::error::get_ssl_category();
  if (code.category() != ssl) return "other";
  switch (ERR_GET_REASON(static_cast<unsigned long>(static_cast<unsigned int>(code.value())))) {
    case SSL_R_WRONG_VERSION_NUMBER:  // the record header's version is not 3.x
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return "plain_tcp";
    case SSL_R_UNKNOWN_PROTOCOL:  // an SSLv2-format hello asking for SSL 2
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
      return "version_or_cipher";
    default:
      return "other";
  }
}

std::shared_ptr<Listener> WrapTls(std::shared_ptr<Listener> tcp, std::shared_ptr<TlsConfig> config) {
  return std::make_shared<TlsListener>(std::move(tcp), std::move(config));
}

std::expected<std::shared_ptr<Listener>, Error> WrapTls(std::shared_ptr<Listener> tcp,
                                                        std::shared_ptr<CertReloader> reloader) {
  auto config = NewTlsConfig(std::move(reloader));
  if (!config) return std::unexpected(config.error());
  return WrapTls(std::move(tcp), std::move(*config));
}

}  // namespace vorn::relay
