// A blocking relay client for simple programs and tests: each call runs the
// asynchronous client on a private event loop until it completes or its
// timeout passes. Not thread-safe: one thread uses a BlockingClient at a
// time.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <vector>

#include "client/client.h"

namespace vorn::client {

// A received frame with its data copied out.
struct OwnedMessage {
  std::uint8_t type = 0;  // protocol::kRecv, kPong, kEchoReply or kEchoBusy
  PeerKey from{};         // the sender, for kRecv
  std::vector<std::uint8_t> data;
};

class BlockingClient {
 public:
  // Connects and registers (bounded by opts.timeout); errors as
  // Client::Connect.
  static std::expected<std::unique_ptr<BlockingClient>, Error> Connect(Options opts);
  ~BlockingClient();

  const PeerKey& key() const { return client_->key(); }
  const std::string& region() const { return client_->region(); }
  bool challenged() const { return client_->challenged(); }

  // Sends `data` to `to`. A send that times out leaves the connection
  // unusable and closes it.
  Error Send(const PeerKey& to, Bytes data, Clock::duration timeout = std::chrono::seconds(10));

  // The next message; ErrTimeout() when none arrives within `timeout` (the
  // connection stays usable). A zero timeout waits without limit.
  std::expected<OwnedMessage, Error> Receive(Clock::duration timeout);

  // Sends an ECHO and waits for its ECHO_REPLY, returning the payload.
  // ECHO_BUSY gives "echo refused: relay busy". RECV frames that arrive
  // meanwhile are kept for Receive.
  std::expected<std::vector<std::uint8_t>, Error> Echo(Bytes payload, Clock::duration timeout);

  // Sends a PING and waits for the PONG; RECV frames meanwhile are kept.
  Error Ping(Clock::duration timeout);

  // Client::Finish: half-close and wait for the relay to close.
  Error Finish(Clock::duration timeout);

  void Close();

 private:
  BlockingClient() = default;
  template <typename T>
  T Run(awaitable<T> op);
  std::expected<OwnedMessage, Error> ReceiveUntil(Clock::time_point deadline);
  // Waits for the first message of `type`, keeping RECVs.
  std::expected<OwnedMessage, Error> Await(std::uint8_t type, Clock::time_point deadline);

  asio::io_context io_{1};
  std::unique_ptr<Client> client_;
  std::deque<OwnedMessage> pending_;
};

}  // namespace vorn::client
