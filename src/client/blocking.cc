/*
 * Offers the coroutine client as plain blocking calls, by running each operation to its end on the
 * object's own event loop. Echo and Ping send, then read through Await until their reply comes;
 * data messages met on the way wait in pending_, which Receive empties first, in arrival order.
 */
#include "client/blocking.h"

#include <optional>

namespace vorn::client {

template <typename T>
T BlockingClient::Run(awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io_, std::move(op), [&out](std::exception_ptr e, T v) {
    // An exception from the operation becomes a failed result, so callers handle errors in one
    // way.
    if (e) out.emplace(detail::Failed<T>(Error::New("operation failed with an exception")));
    else out.emplace(std::move(v));
  });
  // An io_context that ran out of work stays stopped. Without restart() the next run() would
  // return at once and leave `out` empty.
  io_.restart();
  io_.run();
  return std::move(*out);
}

std::expected<std::unique_ptr<BlockingClient>, Error> BlockingClient::Connect(Options opts) {
  std::unique_ptr<BlockingClient> b(new BlockingClient());
  auto c = b->Run(Client::Connect(std::move(opts)));
  if (!c) return std::unexpected(c.error());
  b->client_ = std::move(*c);
  return b;
}

BlockingClient::~BlockingClient() {
  // Sockets go before the event loop they belong to.
  client_.reset();
}

void BlockingClient::Close() { client_->Close(); }

Error BlockingClient::Send(const PeerKey& to, Bytes data, Clock::duration timeout) {
  Error e = Run(WithTimeout(client_->Send(to, data), timeout));
  // This call closes the client on a timeout and on no other error; Echo and Ping do the same for
  // their send step.
  if (e.Is(ErrTimeout())) client_->Close();
  return e;
}

std::expected<OwnedMessage, Error> BlockingClient::ReceiveUntil(Clock::time_point deadline) {
  auto copy = [](const std::expected<Message, Error>& m) -> std::expected<OwnedMessage, Error> {
    if (!m) return std::unexpected(m.error());
    return OwnedMessage{m->type, m->from, std::vector<std::uint8_t>(m->data.begin(), m->data.end())};
  };
  // The greatest time point stands for no deadline, so the read runs without a timeout.
  if (deadline == Clock::time_point::max()) return copy(Run(client_->Receive()));
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(ErrTimeout());
  return copy(Run(WithTimeout(client_->Receive(), left)));
}

std::expected<OwnedMessage, Error> BlockingClient::Receive(Clock::duration timeout) {
  if (!pending_.empty()) {
    OwnedMessage m = std::move(pending_.front());
    pending_.pop_front();
    return m;
  }
  // A timeout of zero or less means waiting without limit, not polling.
  return ReceiveUntil(timeout <= Clock::duration::zero() ? Clock::time_point::max() : Clock::now() + timeout);
}

std::expected<OwnedMessage, Error> BlockingClient::Await(std::uint8_t type, Clock::time_point deadline) {
  for (;;) {
    // Reads with ReceiveUntil, not Receive, which would hand back the messages this loop has just
    // queued.
    auto m = ReceiveUntil(deadline);
    if (!m) return m;
    if (m->type == type) return m;
    if (type == protocol::kEchoReply && m->type == protocol::kEchoBusy) {
      return std::unexpected(Error::New("echo refused: relay busy"));
    }
    // Keeps data for a later Receive; other types that do not match are dropped.
    if (m->type == protocol::kRecv) pending_.push_back(std::move(*m));
  }
}

std::expected<std::vector<std::uint8_t>, Error> BlockingClient::Echo(Bytes payload, Clock::duration timeout) {
  // One deadline covers both steps: with a timeout of 5 s and a send that takes 2 s, about 3 s are
  // left for the reply.
  auto deadline = Clock::now() + timeout;
  Error e = Run(WithTimeout(client_->Echo(payload), timeout));
  if (e) {
    if (e.Is(ErrTimeout())) client_->Close();
    return std::unexpected(e);
  }
  auto m = Await(protocol::kEchoReply, deadline);
  if (!m) return std::unexpected(m.error());
  return std::move(m->data);
}

Error BlockingClient::Ping(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  Error e = Run(WithTimeout(client_->Ping(), timeout));
  if (e) {
    if (e.Is(ErrTimeout())) client_->Close();
    return e;
  }
  auto m = Await(protocol::kPong, deadline);
  return m ? Error() : m.error();
}

Error BlockingClient::Finish(Clock::duration timeout) { return Run(client_->Finish(timeout)); }

}  // namespace vorn::client
