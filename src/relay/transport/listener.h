// Where connections come from: the Listener interface that the accept loop
// serves, and the plain TCP listener. TLS wraps a listener
// (relay/transport/tls.h).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "asio/asio.h"
#include "asio/io_pool.h"
#include "common/error.h"
#include "relay/transport/conn.h"

namespace vorn::relay {

inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(60);

// A source of connections. Accept runs on executor(); Close may be called
// from any thread, any number of times, and makes a pending and every later
// Accept fail with an error that Is(ErrClosed()).
class Listener {
 public:
  virtual ~Listener() = default;
  // A connection, an error, or (never for real listeners) neither: a null
  // pointer without an error.
  virtual awaitable<std::expected<std::shared_ptr<Conn>, Error>> Accept() = 0;
  virtual void Close() = 0;
  // The bound local address as "host:port".
  virtual std::string Addr() const = 0;
  virtual asio::any_io_executor executor() = 0;
};

// A TCP listener over `acceptor` (which runs on its own io_context) that
// hands each connection, with TCP keep-alive after 60 s idle, to the next
// event loop of `pool`.
std::shared_ptr<Listener> NewTcpListener(tcp::acceptor acceptor, IoPool& pool);

}  // namespace vorn::relay
