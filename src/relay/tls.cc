#include "relay/tls.h"

#include "relay/deadline.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include "asio/net.h"
#include "common/log.h"
#include "common/shutdown.h"
#include "relay/relay_metrics.h"

namespace vorn::relay {

namespace {

using detail::Bounded;
using detail::DeadlineOp;

class TlsConn final : public Conn {
 public:
  TlsConn(tcp::socket s, std::shared_ptr<TlsConfig> config)
      : config_(std::move(config)),
        stream_(std::move(s), config_->context()) {
    boost::system::error_code ec;
    auto ep = stream_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    fd_ = stream_.next_layer().native_handle();
  }

  bool IsTls() const override { return true; }

  awaitable<Error> Handshake(ShutdownContext& shutdown, Clock::time_point deadline) override {
    std::weak_ptr<Conn> weak = weak_from_this();
    auto id = shutdown.OnCancel([weak] {
      if (auto c = weak.lock()) c->Shutdown();
    });
    boost::system::error_code ec;
    bool timed_out = false;
    co_await Bounded(read_op_, *this, deadline, ec, timed_out, [&](auto token) {
      return stream_.async_handshake(asio::ssl::stream_base::server, std::move(token));
    });
    shutdown.Remove(id);
    if (!ec) co_return Error();
    co_return Map(ec, timed_out, "tls handshake");
  }

  awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) override {
    if (shut_.load(std::memory_order_acquire)) co_return std::unexpected(ErrClosed());
    if (buf.empty()) co_return 0;
    if (std::size_t n = TakeBuffered(buf)) co_return n;
    if (eof_) co_return std::unexpected(ErrEOF());
    boost::system::error_code ec;
    bool timed_out = false;
    std::size_t n = co_await Bounded(read_op_, *this, read_deadline_, ec, timed_out, [&](auto token) {
      return stream_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(token));
    });
    if (!ec) co_return n;
    co_return std::unexpected(Map(ec, timed_out, "read"));
  }

  std::expected<std::size_t, Error> TryRead(std::span<std::uint8_t> buf) override {
    if (shut_.load(std::memory_order_acquire)) return std::unexpected(ErrClosed());
    if (std::size_t n = TakeBuffered(buf)) return n;
    if (eof_) return std::unexpected(ErrEOF());
    return 0;
  }

  // Waits by reading one byte of plaintext into a one-byte stash, so that an
  // idle connection holds no read buffer of the caller's; the byte (and the
  // rest of its record, which stays decrypted in OpenSSL) is served by the
  // next read.
  awaitable<Error> WaitReadable() override {
    if (shut_.load(std::memory_order_acquire)) co_return ErrClosed();
    if (has_stash_ || eof_ || SSL_pending(stream_.native_handle()) > 0) co_return Error();
    boost::system::error_code ec;
    bool timed_out = false;
    std::size_t n = co_await Bounded(read_op_, *this, read_deadline_, ec, timed_out, [&](auto token) {
      return stream_.async_read_some(asio::buffer(&stash_, 1), std::move(token));
    });
    if (!ec) {
      has_stash_ = n == 1;
      co_return Error();
    }
    Error err = Map(ec, timed_out, "read");
    if (err.Is(ErrEOF())) {
      eof_ = true;  // reported by the next read, as for a plain stream
      co_return Error();
    }
    co_return err;
  }

  awaitable<Error> Write(const std::vector<asio::const_buffer>& bufs) override {
    // Gathered frames go out as one TLS write (full records) rather than one
    // record and one system call per frame.
    std::vector<std::uint8_t> joined;
    asio::const_buffer one;
    if (bufs.size() == 1) {
      one = bufs[0];
    } else {
      joined.resize(asio::buffer_size(bufs));
      asio::buffer_copy(asio::buffer(joined), bufs);
      one = asio::buffer(joined);
    }
    boost::system::error_code ec;
    bool timed_out = false;
    co_await Bounded(write_op_, *this, write_deadline_, ec, timed_out,
                     [&](auto token) { return asio::async_write(stream_, one, std::move(token)); });
    if (!ec) co_return Error();
    co_return Map(ec, timed_out, "write");
  }

  void Close() override {
    {
      std::lock_guard lock(fd_mu_);
      shut_.store(true, std::memory_order_release);
      fd_ = -1;
    }
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  }

  void Shutdown() override {
    // Under the lock, so that the descriptor cannot be closed (and reused)
    // by Close() on the event loop while this thread shuts it down.
    std::lock_guard lock(fd_mu_);
    if (shut_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  // Plaintext that is already here: the stashed byte, then what OpenSSL
  // holds decrypted from the current record. Never touches the socket.
  std::size_t TakeBuffered(std::span<std::uint8_t> buf) {
    std::size_t n = 0;
    if (has_stash_ && !buf.empty()) {
      buf[0] = stash_;
      has_stash_ = false;
      n = 1;
    }
    SSL* ssl = stream_.native_handle();
    while (n < buf.size()) {
      int pending = SSL_pending(ssl);
      if (pending <= 0) break;
      int want = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(pending), buf.size() - n));
      int got = SSL_read(ssl, buf.data() + n, want);
      if (got <= 0) {
        ERR_clear_error();
        break;
      }
      n += static_cast<std::size_t>(got);
    }
    return n;
  }

  Error Map(const boost::system::error_code& ec, bool timed_out, std::string_view op) {
    if (timed_out) return ErrTimeout();
    if (shut_.load(std::memory_order_acquire)) return ErrClosed();
    return StreamError(ec, op);
  }

  std::shared_ptr<TlsConfig> config_;  // outlives the SSL object, which points into it
  asio::ssl::stream<tcp::socket> stream_;
  DeadlineOp read_op_;  // reads and the handshake
  DeadlineOp write_op_;
  std::uint8_t stash_ = 0;
  bool has_stash_ = false;
  bool eof_ = false;
  std::atomic<bool> shut_{false};
  std::mutex fd_mu_;
  int fd_ = -1;
};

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

void ReloadAndReport(CertReloader& reloader) {
  const RelayMetrics& m = Metrics();
  if (Error err = reloader.Reload()) {
    m.cert_reload_error.Inc();
    log::Printf("vorn: cert reload failed: {}", err.message());
    return;
  }
  m.cert_reload_ok.Inc();
  log::Print("vorn: cert reloaded successfully");
}

// Takes one SIGHUP that is already queued in `signals`, without waiting;
// false when none is. A queued notification completes the wait at once;
// otherwise the wait is registered and the cancel right after it, in the
// same initiation, completes it as aborted.
awaitable<bool> TakeQueued(asio::signal_set& signals) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&signals](auto handler) {
        signals.async_wait([h = std::move(handler)](const boost::system::error_code& ec, int) mutable {
          std::move(h)(!ec);
        });
        boost::system::error_code ignored;
        signals.cancel(ignored);
      },
      asio::use_awaitable);
}

}  // namespace

TlsConfig::TlsConfig(std::shared_ptr<CertReloader> reloader)
    : reloader_(std::move(reloader)), ctx_(asio::ssl::context::tls_server) {
  SSL_CTX* ctx = ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(ctx, &TlsConfig::SelectCertificate, this);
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

std::shared_ptr<Conn> NewTlsConn(tcp::socket socket, std::shared_ptr<TlsConfig> config) {
  return std::make_shared<TlsConn>(std::move(socket), std::move(config));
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

Error StartCertReloadTask(const asio::any_io_executor& ex, std::shared_ptr<CertReloader> reloader) {
  auto signals = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGHUP, ec);
  if (ec) return FromBoost(ec, "subscribe to SIGHUP");
  asio::co_spawn(ex, RunCertReloadTask(std::move(signals), std::move(reloader)), asio::detached);
  return Error();
}

awaitable<void> RunCertReloadTask(std::unique_ptr<asio::signal_set> signals, std::shared_ptr<CertReloader> reloader) {
  for (;;) {
    boost::system::error_code ec;
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the set was cancelled or destroyed
    for (;;) {
      ReloadAndReport(*reloader);
      // SIGHUPs that arrived during the reload are queued in the set: they
      // make one further reload together; the rest are dropped.
      bool again = false;
      while (co_await TakeQueued(*signals)) again = true;
      if (!again) break;
    }
  }
}

}  // namespace vorn::relay
