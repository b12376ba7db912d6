// TLS on the relay port: the server configuration, the TLS connection and
// the listener wrapping that turns accepted TCP connections into TLS ones.
//
// Start-up, when both certificate paths are set:
//   auto reloader = NewCertReloader(cert_path, key_path);
//   if (Error e = reloader->Reload()) { tcp->Close(); fail "load tls cert: <error>" }
//   auto listener = WrapTls(tcp, reloader);       // served by the accept loop
// The program reloads the certificate on SIGHUP and on a change of its
// files (vorn/reload.h).
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "asio/asio.h"
#include "asio/task.h"
#include "common/error.h"
#include "relay/transport/listener.h"
#include "relay/transport/certreloader.h"
#include "relay/transport/conn.h"

namespace vorn::relay {

// The relay's TLS server configuration, built once and never changed:
// TLS 1.2 at least; the library's defaults for the maximum version (1.3),
// cipher suites and key-exchange groups; no session resumption (no session
// cache, no session ids, no tickets); no client certificates, no ALPN. Each handshake that needs a certificate takes the
// reloader's current one. Shared by the listener and every connection.
class TlsConfig {
 public:
  // Throws boost::system::system_error when OpenSSL cannot make a context;
  // NewTlsConfig returns that as an Error.
  explicit TlsConfig(std::shared_ptr<CertReloader> reloader);
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  asio::ssl::context& context() { return ctx_; }
  const std::shared_ptr<CertReloader>& reloader() const { return reloader_; }

 private:
  static int SelectCertificate(SSL* ssl, void* arg);

  std::shared_ptr<CertReloader> reloader_;
  asio::ssl::context ctx_;
};

std::expected<std::shared_ptr<TlsConfig>, Error> NewTlsConfig(std::shared_ptr<CertReloader> reloader);

// A TLS server connection over an accepted TCP socket. The handshake runs
// only when Handshake() is called (the accept path does so, bounded). Reads
// and writes follow Conn: ErrEOF() at the end of the stream, with or without
// the peer's close_notify; ErrTimeout() past a deadline; ErrClosed() after
// Shutdown() or Close().
std::shared_ptr<Conn> NewTlsConn(tcp::socket socket, std::shared_ptr<TlsConfig> config);

// Why a server handshake failed, from the error Handshake() returned, as the
// reason of qel_vorn_tls_handshake_failures_total: "timeout" (the deadline
// ran out), "plain_tcp" (the first bytes were not a TLS record: a client
// speaking the relay protocol or HTTP without TLS), "version_or_cipher" (no
// protocol version, cipher suite, group or signature algorithm in common,
// usually a client too old for TLS 1.2) or "other".
std::string_view HandshakeFailureReason(const Error& err);

// A listener that hands out each connection that `tcp` accepts as a TLS
// connection, without running its handshake. Accept errors of `tcp` pass
// through unchanged; Close() closes `tcp`; Addr() is that of `tcp`.
std::shared_ptr<Listener> WrapTls(std::shared_ptr<Listener> tcp, std::shared_ptr<TlsConfig> config);
// The same with a configuration built around `reloader`.
std::expected<std::shared_ptr<Listener>, Error> WrapTls(std::shared_ptr<Listener> tcp,
                                                        std::shared_ptr<CertReloader> reloader);

}  // namespace vorn::relay
