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

// The TLS policy, a deliberate hardening over the library's defaults (which
// include TLS 1.2 suites without forward secrecy, CBC suites and
// finite-field groups). TLS 1.2: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305, for ECDSA and RSA certificates. TLS 1.3: its three
// standard suites. Key exchange: X25519, P-256, P-384. The server's order
// decides; renegotiation is off; TLS 1.2 is the least version.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kGroups = "X25519:P-256:P-384";

// The relay's TLS server configuration, built once and never changed: the
// policy above; the library's default maximum version (1.3); no session
// resumption (no session cache, no session ids, no tickets); no client
// certificates, no ALPN. Each handshake that needs a certificate takes the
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
//
// Memory: a quiet connection holds its SSL object and no record buffers. One
// that has read or written data a few times keeps its two record buffers
// (about 17 KiB each) between records; a task of its event loop, started
// with the first such connection and ending with the last, gives them back
// once the connection has neither read nor written for a whole period of
// one second. The connection is used on its event loop's thread (the
// sweep's list is per thread); it may be destroyed on any.
std::shared_ptr<Conn> NewTlsConn(tcp::socket socket, std::shared_ptr<TlsConfig> config);

// How many TLS connections of the calling event loop's thread keep their
// record buffers now (see above). For tests and accounting.
std::size_t TlsConnsKeepingBuffers();

// Why a server handshake failed, from the error Handshake() returned, as the
// reason of qel_vorn_tls_handshake_failures_total: "timeout" (the deadline
// ran out), "plain_tcp" (the first bytes were not a TLS record: a client
// speaking the relay protocol or HTTP without TLS), "version_or_cipher" (no
// protocol version, cipher suite, group or signature algorithm in common,
// usually a client too old for TLS 1.2: SSL 2, SSL 3, TLS 1.0 and 1.1
// hellos, in the SSLv2 format or not) or "other".
std::string_view HandshakeFailureReason(const Error& err);

// A listener that hands out each connection that `tcp` accepts as a TLS
// connection, without running its handshake. Accept errors of `tcp` pass
// through unchanged; Close() closes `tcp`; Addr() is that of `tcp`.
std::shared_ptr<Listener> WrapTls(std::shared_ptr<Listener> tcp, std::shared_ptr<TlsConfig> config);
// The same with a configuration built around `reloader`.
std::expected<std::shared_ptr<Listener>, Error> WrapTls(std::shared_ptr<Listener> tcp,
                                                        std::shared_ptr<CertReloader> reloader);

}  // namespace vorn::relay
