#include "relay/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "common/seeded_hash.h"
#include "relay/admission/admission.h"
#include "relay/registration.h"
#include "relay/relay_metrics.h"

namespace vorn::relay {

std::size_t PeerKeyHash::operator()(const PeerKey& k) const noexcept {
  // Clients choose the keys they register: the seed keeps the registry's
  // bucket layout unpredictable to them.
  return static_cast<std::size_t>(SeededHash(k));
}

std::unique_ptr<Server> Server::NewServer() { return std::unique_ptr<Server>(new Server()); }

std::size_t Server::RegisteredCount() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

bool Server::Insert(const PeerKey& key, const std::shared_ptr<Client>& client, std::size_t limit) {
  std::shared_ptr<Client> replaced;
  {
    std::unique_lock lock(mu_);
    if (limit != 0 && conns_.size() >= limit && !conns_.contains(key)) return false;
    version_.fetch_add(1, std::memory_order_release);
    auto [it, inserted] = conns_.try_emplace(key, client);
    if (!inserted) {
      it->second->Close();
      replaced = std::exchange(it->second, client);
    }
  }
  // Counted and logged after the lock: a key taken over is otherwise
  // invisible (the first client only sees its connection closed).
  if (replaced) {
    Metrics().clients_replaced.Inc();
    LogClientReplaced(key, replaced->conn().RemoteAddr(), client->conn().RemoteAddr());
  }
  return true;
}

std::size_t Server::DisconnectIf(const std::function<bool(const PeerKey&)>& pred) {
  // Copied under the lock, chosen after it: inserts and removals wait for
  // the copy only, not for `pred` over every client.
  std::vector<std::pair<PeerKey, std::shared_ptr<Client>>> all;
  {
    std::shared_lock lock(mu_);
    all.reserve(conns_.size());
    for (const auto& [key, client] : conns_) all.emplace_back(key, client);
  }
  std::size_t closed = 0;
  for (auto& [key, client] : all) {
    if (!pred(key) || !client->ClaimEnd()) continue;
    client->Close();
    ++closed;
  }
  return closed;
}

std::vector<std::shared_ptr<Client>> Server::RegisteredClients() const {
  std::vector<std::shared_ptr<Client>> all;
  std::shared_lock lock(mu_);
  all.reserve(conns_.size());
  for (const auto& [key, client] : conns_) all.push_back(client);
  return all;
}

void Server::Remove(const PeerKey& key, const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mu_);
  auto it = conns_.find(key);
  if (it != conns_.end() && it->second == client) {
    version_.fetch_add(1, std::memory_order_release);
    conns_.erase(it);
  }
}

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
    server_->Remove(key_, client_);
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
  if (!Insert(key, client, admission ? admission->max_clients() : 0)) {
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
        if (RouteSend(f->payload, key, flush) == Routed::kWaitForRoom)
          co_await RouteSendWaiting(f->payload, key, flush, client);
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


void RouteBatch::Add(const std::shared_ptr<Client>& c) {
  for (const auto& x : list_)
    if (x == c) return;
  list_.push_back(c);
}

void RouteBatch::FlushAll() {
  if (egress_packets_) {
    const RelayMetrics& m = Metrics();
    m.packets_egress.Add(egress_packets_);
    m.bytes_egress.Add(egress_bytes_);
    egress_packets_ = egress_bytes_ = 0;
  }
  for (auto& c : list_) c->Flush();
  list_.clear();
  last_.reset();
  last_added_ = false;
}

void RouteBatch::EndBatch() { FlushAll(); }

awaitable<void> Server::RouteSendWaiting(std::span<const std::uint8_t> payload, const PeerKey& from,
                                         RouteBatch& batch, Client& reader) {
  const asio::any_io_executor own = reader.conn().executor();
  // RouteSend leaves the receiver it answered kWaitForRoom for as the last
  // destination. What was routed goes out first; then the frame is routed
  // again (to whoever holds the key by then).
  do {
    std::shared_ptr<Client> to = batch.last_;
    batch.FlushAll();
    co_await Client::WaitForRoom(std::move(to), own, payload.size());
  } while (RouteSend(payload, from, batch) == Routed::kWaitForRoom);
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

void Server::RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from) {
  RouteBatch flush;
  // No wait: after a flush each receiver is offered once more, delivered
  // or dropped.
  if (RouteSend(payload, from, flush) == Routed::kWaitForRoom) {
    flush.FlushAll();
    if (RouteSend(payload, from, flush) == Routed::kWaitForRoom) Metrics().drop_slow_client.Inc();
  }
  flush.FlushAll();
}

Server::Routed Server::RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from, RouteBatch& flush) {
  if (payload.size() < protocol::kKeyLen) {
    Metrics().drop_unknown_peer.Inc();
    return Routed::kDone;
  }
  // The destination of the previous frame, while the registry has not
  // changed since it was looked up; otherwise a lookup under the read lock.
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  if (!flush.last_ || flush.last_version_ != version ||
      std::memcmp(flush.last_key_.data(), payload.data(), protocol::kKeyLen) != 0) {
    std::memcpy(flush.last_key_.data(), payload.data(), protocol::kKeyLen);
    flush.last_added_ = false;
    {
      std::shared_lock lock(mu_);
      flush.last_version_ = version_.load(std::memory_order_relaxed);
      auto it = conns_.find(flush.last_key_);
      if (it != conns_.end()) flush.last_ = it->second;
      else flush.last_.reset();
    }
    if (!flush.last_) {
      Metrics().drop_unknown_peer.Inc();
      return Routed::kDone;
    }
  }
  Client& to = *flush.last_;
  auto r = to.EnqueueDeferred(protocol::kRecv, from, payload.subspan(protocol::kKeyLen));
  if (r == Client::Offered::kWaitForRoom) return Routed::kWaitForRoom;
  if (r == Client::Offered::kRefused) {
    Metrics().drop_slow_client.Inc();
    return Routed::kDone;
  }
  if (r == Client::Offered::kFlushNeeded && !flush.last_added_) {
    flush.Add(flush.last_);
    flush.last_added_ = true;
  }
  ++flush.egress_packets_;
  flush.egress_bytes_ += payload.size();
  return Routed::kDone;
}

}  // namespace vorn::relay
