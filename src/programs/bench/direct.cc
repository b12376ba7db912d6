// Direct mode (--direct): the same senders write the same SEND frames into a
// plain loopback TCP connection to their receiver, with no relay.
#include "asio/net.h"
#include "programs/bench/worker.h"

namespace vorn::programs::bench {

awaitable<Error> Worker::SetupPairDirect(Pair& p, tcp::acceptor& acc) {
  // One connection at a time per worker, so the accepted socket is the one
  // just connected.
  boost::system::error_code ec;
  tcp::socket out(io_);
  co_await out.async_connect(acc.local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StreamError(ec, "connect");
  tcp::socket in = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StreamError(ec, "accept");
  for (auto& b : p.receiver_key) b = static_cast<std::uint8_t>(p.index * 7 + 1);
  p.sender_conn = std::make_unique<FrameConn>(NewTcpStream(std::move(out)));
  p.receiver_conn = std::make_unique<FrameConn>(NewTcpStream(std::move(in)));
  co_return Error();
}

}  // namespace vorn::programs::bench
