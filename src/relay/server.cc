#include "relay/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "relay/admission/admission.h"
#include "relay/registration.h"
#include "relay/relay_metrics.h"

namespace vorn::relay {

std::unique_ptr<Server> Server::NewServer() { return std::unique_ptr<Server>(new Server()); }

namespace {

// Admission's refusal of `key`: counted and logged there, then ERROR with
// its text under a fresh write deadline. The caller then closes the
// connection.
awaitable<void> Refuse(const Admission& admission, Conn& conn, Admission::Reason reason, const PeerKey& key) {
  admission.CountRefusal(reason, conn.RemoteAddr(), key);
  conn.SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
  (void)co_await WriteFrameDirect(conn, protocol::kError, protocol::AsBytes(Admission::RefusalText(reason)));
}

}  // namespace

class Server::Registration {
 public:
  Registration(Server& server, const PeerKey& key, std::shared_ptr<Client> client)
      : server_(&server), key_(key), client_(std::move(client)) {}
  Registration(Registration&& o) noexcept
      : server_(std::exchange(o.server_, nullptr)), key_(o.key_), client_(std::move(o.client_)) {}
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (server_ == nullptr) return;
    server_->router_.Remove(key_, client_);
    client_->Close();
    Metrics().clients_active.Dec();
  }

  const PeerKey& key() const { return key_; }
  Client& client() const { return *client_; }

 private:
  Server* server_;
  PeerKey key_;
  std::shared_ptr<Client> client_;
};

awaitable<void> Server::Handle(ShutdownContext& shutdown, std::shared_ptr<Conn> conn) {
  // Closes the connection on every way out, also when an exception ends the
  // task. Declared first, so it runs after the registration's teardown.
  struct Closer {
    Conn& conn;
    ~Closer() { conn.Close(); }
  } closer{*conn};
  std::optional<Registration> reg = co_await Register(*conn);
  if (!reg) co_return;
  // Registration reads exactly its frames, so nothing is buffered yet.
  FrameReader reader(*conn);
  reg->client().StartWriting();
  co_await ServeFrames(shutdown, reader, reg->client(), reg->key());
}

awaitable<std::optional<Server::Registration>> Server::Register(Conn& conn) {
  const RelayMetrics& m = Metrics();

  // The first frame must be a valid REGISTER within 10 s. Its header is read
  // alone and checked before the payload is read, so an unregistered
  // connection holds no read buffer and announces no more than a REGISTER's
  // payload before it is refused.
  conn.SetReadDeadline(Conn::Clock::now() + RegisterDeadline);
  std::uint8_t first[protocol::kHeaderLen + protocol::kKeyLen + 1];
  auto refuse = [&conn]() -> awaitable<void> {
    conn.SetWriteDeadline({});
    (void)co_await WriteFrameDirect(conn, protocol::kError, protocol::AsBytes(protocol::kReasonFirstFrame));
  };
  std::span<std::uint8_t, protocol::kHeaderLen> head(first, protocol::kHeaderLen);
  Error err = co_await ReadExact(conn, head);
  std::expected<protocol::Header, Error> header = std::unexpected(err);
  if (!err) header = protocol::ParseHeader(head);
  if (header) {
    if (header->type != protocol::kRegister || header->length > sizeof first - protocol::kHeaderLen) {
      co_await refuse();
      co_return std::nullopt;
    }
    err = co_await ReadExact(conn, std::span(first + protocol::kHeaderLen, header->length));
    if (err) header = std::unexpected(err);
  }
  if (!header) {
    if (IsReadTimeout(header.error())) {
      m.register_timeout.Inc();
      LogRegisterTimeout(conn.RemoteAddr(), RegisterDeadline);
    }
    co_return std::nullopt;
  }
  auto request =
      protocol::ParseRegisterPayload(std::span<const std::uint8_t>(first + protocol::kHeaderLen, header->length));
  if (!request) {
    co_await refuse();
    co_return std::nullopt;
  }
  const PeerKey key = request->key;

  if (pop_enabled_) {
    bool admit = true;
    if (request->wants_pop) {
      admit = co_await DoPoP(conn, key);
    } else if (pop_enforce_) {
      m.pop_reject.Inc();
      admit = false;
    } else {
      m.pop_grace_accept.Inc();
    }
    if (!admit) {
      // A fresh bound: the one set before the challenge has run out when the
      // proof timed out, and would lose this ERROR.
      conn.SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
      (void)co_await WriteFrameDirect(conn, protocol::kError, protocol::AsBytes(protocol::kReasonProofRequired));
      co_return std::nullopt;
    }
  }

  // The allow list and the client cap, when configured.
  Admission::Ticket ticket;
  if (admission) {
    ticket = admission->CheckKey(key);
    if (ticket.refused) {
      co_await Refuse(*admission, conn, Admission::Reason::kNotAllowed, key);
      co_return std::nullopt;
    }
  }

  conn.SetReadDeadline({});
  auto client = std::make_shared<Client>(conn.shared_from_this());
  if (!router_.Insert(key, client, admission ? admission->max_clients() : 0)) {
    co_await Refuse(*admission, conn, Admission::Reason::kCapacity, key);
    co_return std::nullopt;
  }
  m.clients_active.Inc();
  // From here on, every way out tears the registration down.
  Registration reg(*this, key, std::move(client));
  if (admission && !admission->StillListed(ticket, key)) {
    // Refused here unless the reload that de-listed the key has already
    // found and counted this client in the registry.
    if (reg.client().ClaimEnd()) co_await Refuse(*admission, conn, Admission::Reason::kNotAllowed, key);
    co_return std::nullopt;
  }

  conn.SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
  if (Error ack = co_await WriteFrameDirect(conn, protocol::kRegisterAck, protocol::AsBytes(RegionID))) {
    co_return std::nullopt;
  }
  co_return std::optional<Registration>(std::move(reg));
}

awaitable<void> Server::ServeFrames(ShutdownContext& shutdown, FrameReader& reader, Client& client,
                                    const PeerKey& key) {
  const RelayMetrics& m = Metrics();
  // Frames routed from one read batch are flushed together, before the
  // reader reads or waits again.
  RouteBatch flush;
  // The client's fair share of bandwidth, when configured.
  std::optional<ReadPacer> pacer;
  if (admission && admission->limits_rate()) pacer.emplace(admission->NewPacer(key));
  for (bool reading = true; reading;) {
    if (pacer && pacer->MayOwe()) {
      // Over its rate: what was routed goes out, then nothing more of this
      // client is read until its bucket has refilled.
      flush.EndBatch();
      co_await pacer->Pause(client.conn().executor(), [&client, &shutdown] { return client.closed() || shutdown.Done(); });
    }
    if (shutdown.Done()) break;
    // A frame already buffered is taken without a trip through the
    // reader's task; before the reader reads or waits, the frames routed
    // so far go out.
    auto next = reader.TryNext();
    if (!next) {
      flush.EndBatch();
      next = co_await reader.Next();
    }
    auto& f = *next;
    if (!f) {
      // A read cut short by the relay's own close (a takeover, a drain, a
      // reload that de-listed the key) is logged too, as a closed connection.
      if (!f.error().Is(ErrEOF())) LogDecodeFailure(key, f.error());
      break;
    }
    // Closed meanwhile (de-listed by a reload, replaced by a newer
    // registration of its key, shut down): what it sent and is still
    // buffered is not routed.
    if (client.closed()) break;
    if (pacer) pacer->Spend(protocol::kHeaderLen + f->payload.size());
    switch (f->type) {
      case protocol::kSend:
        m.packets_ingress.Inc();
        m.bytes_ingress.Add(f->payload.size());
        // Routed at once (no coroutine frame per SEND); only a full queue
        // makes the reader wait, for room.
        if (router_.RouteSend(f->payload, key, flush) == Router::Routed::kWaitForRoom)
          co_await router_.RouteSendWaiting(f->payload, key, flush, client.conn().executor());
        break;
      case protocol::kPing:
        (void)client.EnqueueCtrl(protocol::kPong);
        break;
      case protocol::kRegisterProof:
        break;
      case protocol::kEcho:
        if (!Echo(client, f->payload, flush, false)) co_await EchoAfterWait(client, f->payload, flush);
        break;
      default:
        if (client.EnqueueCtrl(protocol::kError, protocol::AsBytes(protocol::kReasonUnsupported))) {
          // Give the writer, which runs on this event loop, a few turns to
          // start writing the ERROR before the teardown closes the
          // connection. Best effort: a writer busy with a long write loses it.
          for (int i = 0; i < 4 && client.CtrlPending(); ++i)
            co_await asio::post(client.conn().executor(), asio::use_awaitable);
        }
        reading = false;
        break;
    }
  }
  // Frames already routed still go out, whatever ended the loop.
  flush.EndBatch();
  // The key's next connection starts from this bucket.
  if (pacer) admission->KeepPacer(key, *pacer);
}


awaitable<void> Server::EchoAfterWait(Client& client, std::span<const std::uint8_t> payload, RouteBatch& batch) {
  batch.FlushAll();
  co_await Client::WaitForRoom(client.shared_from_this(), client.conn().executor(), payload.size());
  (void)Echo(client, payload, batch, true);
}

bool Server::Echo(Client& client, std::span<const std::uint8_t> payload, RouteBatch& batch, bool waited) {
  switch (client.EnqueueDeferred(protocol::kEchoReply, payload)) {
    case Client::Offered::kQueued:
      return true;
    case Client::Offered::kFlushNeeded:
      batch.Add(client.shared_from_this());
      return true;
    case Client::Offered::kWaitForRoom:
      if (!waited) return false;
      [[fallthrough]];
    case Client::Offered::kRefused:
      break;
  }
  Metrics().drop_slow_client.Inc();
  (void)client.EnqueueCtrl(protocol::kEchoBusy);
  return true;
}

}  // namespace vorn::relay
