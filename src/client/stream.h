// The client's byte stream to a relay: plain TCP, or TLS over TCP.
//
// A Stream belongs to one executor; all its operations run there. At most
// one read and one write may be pending at a time (one reading task and one
// writing task per connection). Operations honour per-operation
// cancellation, which is how callers bound them in time (WithTimeout in
// client.h): a cancelled read consumes nothing, while a cancelled write may
// have left part of a frame on the wire, so the caller must then close the
// stream. Errors come from the one mapping of asio/net.h (StreamError): an
// operation cancelled or cut short by Close ends with ErrClosed(), and the
// code that set the deadline says ErrTimeout() itself.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "asio/asio.h"
#include "common/error.h"

namespace vorn::client {

// TLS settings of a relay connection. TLS is used when `enabled` is set.
// The relay's certificate is verified against `ca_file` (a PEM bundle) or,
// when that is empty, the system's trust store; the name checked and sent
// as SNI is `server_name`, or the host part of the relay address when that
// is empty. `insecure` skips verification entirely: for tests only.
struct TlsOptions {
  bool enabled = false;
  std::string ca_file;
  std::string server_name;
  bool insecure = false;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte. ErrEOF() at the end of the stream (for TLS also
  // when the peer closed without close_notify), otherwise the system's error
  // ("read: connection reset by peer").
  virtual awaitable<std::expected<std::size_t, Error>> ReadSome(std::span<std::uint8_t> buf) = 0;

  // Writes every byte of `bufs`, as one gather write where the stream allows.
  virtual awaitable<Error> Write(std::span<const asio::const_buffer> bufs) = 0;

  // Ends the sending direction. TCP: shuts down the write side and reads go
  // on. TLS: sends close_notify and returns once the peer has ended the
  // connection too (bound it with a timeout); reads end with it.
  virtual awaitable<Error> CloseWrite() = 0;

  // Closes the stream at once; harmless when repeated.
  virtual void Close() = 0;

  virtual bool IsTls() const = 0;
  virtual asio::any_io_executor executor() = 0;

  // Sets TCP keepalive (probes after `idle` without traffic, one a second)
  // and TCP_USER_TIMEOUT (`user_timeout`: the kernel gives the connection up
  // when sent data stays unacknowledged that long); a zero leaves either
  // unset. Errors are ignored: these only back up the client's own checks.
  virtual void SetLiveness(std::chrono::milliseconds idle, std::chrono::milliseconds user_timeout) = 0;

  // The relay's address as "host:port".
  const std::string& RemoteAddr() const { return remote_; }

 protected:
  std::string remote_;
};

// A stream over a connected TCP socket (TCP_NODELAY is set).
std::unique_ptr<Stream> NewTcpStream(tcp::socket socket);

// Runs the TLS client handshake over a connected socket. `host` is the name
// to verify when `tls.server_name` is empty.
awaitable<std::expected<std::unique_ptr<Stream>, Error>> NewTlsStream(tcp::socket socket, const TlsOptions& tls,
                                                                     std::string_view host);

// The address and port of a host that is an IP literal and a numeric port,
// which need no lookup; empty otherwise. Pure.
std::optional<std::pair<asio::ip::address, unsigned short>> LiteralHostPort(std::string_view host,
                                                                           std::string_view port);

// Looks `host` up: an IP literal at once; a name on a small pool of threads
// of its own, never on an event loop, one lookup per name at a time (later
// askers share it), the addresses found kept for 10 s and a failure not at
// all (the next ask looks again). The wait ends at `timeout` or when the
// operation is cancelled, whatever the lookup underneath does (ErrTimeout()
// inside "lookup HOST: no answer within D"); a lookup given up goes on in
// the background and fills the cache when it succeeds. Thread-safe.
awaitable<std::expected<std::vector<asio::ip::address>, Error>> LookupHost(std::string host,
                                                                            std::chrono::steady_clock::duration timeout);

// For tests: replaces the system's lookup (getaddrinfo) with `fn`, which
// runs on the pool's threads and may block; empty restores the system's.
// Clears the cache.
using LookupFn = std::function<std::expected<std::vector<asio::ip::address>, Error>(const std::string& host)>;
void SetLookupForTest(LookupFn fn);

// Resolves `addr` ("host:port", "[v6]:port") with LookupHost (at most
// 10 s), connects to the first address
// that answers and, with `tls.enabled`, runs the handshake. Errors name the
// step: "dial 127.0.0.1:1: connect: connection refused", "tls handshake:
// certificate verify failed".
awaitable<std::expected<std::unique_ptr<Stream>, Error>> Dial(std::string_view addr, const TlsOptions& tls);

}  // namespace vorn::client
