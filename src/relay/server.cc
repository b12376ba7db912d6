#include "relay/server.h"

#include <openssl/rand.h>

#include <cstring>

#include "common/format.h"
#include "common/log.h"
#include "relay/relay_metrics.h"
#include "relay/throttle.h"

namespace vorn::relay {

namespace {

// A per-process random seed keeps the registry's bucket layout unpredictable
// to clients, who choose the keys they register.
std::uint64_t HashSeed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0x9e3779b97f4a7c15ULL;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s) != 1) {
      s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return s;
  }();
  return seed;
}

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::size_t PeerKeyHash::operator()(const PeerKey& k) const noexcept {
  std::uint64_t w[4];
  std::memcpy(w, k.data(), sizeof w);
  std::uint64_t h = HashSeed();
  for (std::uint64_t x : w) h = Mix(h ^ x) + 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(h);
}

std::unique_ptr<Server> Server::NewServer() { return std::unique_ptr<Server>(new Server()); }

std::size_t Server::RegisteredCount() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

std::string PeerAddr(const std::string& remote_addr) { return remote_addr.empty() ? "unknown" : remote_addr; }

bool IsReadTimeout(const Error& err) { return IsTimeout(err); }

void LogRegisterTimeout(const std::string& remote_addr) {
  auto d = RegisterLogThrottle().Allow("", kRegisterLogInterval);
  if (!d.allowed) return;
  log::Printf(
      "vorn: register deadline reaped {} after {} with no REGISTER frame (+{} more since the last line; see "
      "qel_vorn_register_timeout_total)",
      PeerAddr(remote_addr), FormatDuration(kRegisterDeadline), d.suppressed);
}

void LogPoPReject(const std::string& reason, const std::string& remote_addr, const Error& err, const PeerKey& key) {
  auto d = PopRejectThrottle().Allow(reason, kPopRejectLogInterval);
  if (!d.allowed) return;
  std::string suffix = err ? ": " + err.message() : std::string();
  log::Printf(
      "vorn: PoP reject ({}) for peer {} at {} (+{} more of this kind since the last line; see "
      "qel_vorn_pop_reject_total){}",
      reason, HexBytes(std::span<const std::uint8_t>(key.data(), 4)), PeerAddr(remote_addr), d.suppressed, suffix);
}

void Server::Insert(const PeerKey& key, const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mu_);
  version_.fetch_add(1, std::memory_order_release);
  auto [it, inserted] = conns_.try_emplace(key, client);
  if (!inserted) {
    it->second->Close();
    it->second = client;
  }
}

void Server::Remove(const PeerKey& key, const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mu_);
  auto it = conns_.find(key);
  if (it != conns_.end() && it->second == client) {
    version_.fetch_add(1, std::memory_order_release);
    conns_.erase(it);
  }
}

awaitable<Error> WriteFrameDirect(Conn& conn, std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::uint8_t header[protocol::kHeaderLen];
  protocol::PutHeader(header, type, payload.size());
  std::vector<asio::const_buffer> bufs{asio::buffer(header)};
  if (!payload.empty()) bufs.emplace_back(payload.data(), payload.size());
  co_return co_await conn.Write(bufs);
}

awaitable<void> Server::Handle(ShutdownContext& shutdown, std::shared_ptr<Conn> conn) {
  const RelayMetrics& m = Metrics();
  FrameReader reader(*conn);

  // Registration: the first frame must be a valid REGISTER within 10 s.
  conn->SetReadDeadline(Conn::Clock::now() + kRegisterDeadline);
  PeerKey key;
  bool wants_pop = false;
  {
    auto first = co_await reader.Next();
    if (!first) {
      if (IsReadTimeout(first.error())) {
        m.register_timeout.Inc();
        LogRegisterTimeout(conn->RemoteAddr());
      }
      conn->Close();
      co_return;
    }
    auto reg = first->type == protocol::kRegister ? protocol::ParseRegisterPayload(first->payload)
                                                  : std::expected<protocol::RegisterRequest, Error>(
                                                        std::unexpected(Error::New("not a REGISTER")));
    if (!reg) {
      conn->SetWriteDeadline({});
      (void)co_await WriteFrameDirect(*conn, protocol::kError, protocol::AsBytes(protocol::kReasonFirstFrame));
      conn->Close();
      co_return;
    }
    key = reg->key;
    wants_pop = reg->wants_pop;
  }

  if (pop_enabled_) {
    bool admit = true;
    if (wants_pop) {
      admit = co_await DoPoP(*conn, reader, key);
    } else if (pop_enforce_) {
      m.pop_reject.Inc();
      admit = false;
    } else {
      m.pop_grace_accept.Inc();
    }
    if (!admit) {
      // A fresh bound: the one set before the challenge has run out when the
      // proof timed out, and would lose this ERROR.
      conn->SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
      (void)co_await WriteFrameDirect(*conn, protocol::kError, protocol::AsBytes(protocol::kReasonProofRequired));
      conn->Close();
      co_return;
    }
  }

  conn->SetReadDeadline({});
  auto client = std::make_shared<Client>(conn);
  Insert(key, client);
  m.clients_active.Inc();

  conn->SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
  Error ack = co_await WriteFrameDirect(*conn, protocol::kRegisterAck, protocol::AsBytes(RegionID));
  if (!ack) {
    client->StartWriting();
    // Frames routed from one read batch are flushed together, before the
    // reader reads or waits again.
    FlushList flush;
    // The frame loop, until the peer or the relay ends the connection.
    for (bool reading = true; reading;) {
      if (shutdown.Done()) break;
      // A frame already buffered is taken without a trip through the
      // reader's task; before the reader reads or waits, the frames routed
      // so far go out.
      auto next = reader.TryNext();
      if (!next) {
        flush.FlushAll();
        next = co_await reader.Next();
      }
      auto& f = *next;
      if (!f) {
        if (!f.error().Is(ErrEOF())) {
          log::Printf("vorn: decode from {}: {}", HexBytes(std::span<const std::uint8_t>(key.data(), 6)),
                      f.error().message());
        }
        break;
      }
      switch (f->type) {
        case protocol::kSend:
          m.packets_ingress.Inc();
          m.bytes_ingress.Add(f->payload.size());
          RouteSend(f->payload, key, flush);
          break;
        case protocol::kPing:
          (void)client->EnqueueCtrl(protocol::kPong);
          break;
        case protocol::kRegisterProof:
          break;
        case protocol::kEcho:
          if (!client->Enqueue(protocol::kEchoReply, f->payload)) {
            m.drop_slow_client.Inc();
            (void)client->EnqueueCtrl(protocol::kEchoBusy);
          }
          break;
        default:
          if (client->EnqueueCtrl(protocol::kError, protocol::AsBytes(protocol::kReasonUnsupported))) {
            // Give the writer, which runs on this event loop, a few turns to
            // start writing the ERROR before the teardown closes the
            // connection. Best effort: a writer busy with a long write loses it.
            for (int i = 0; i < 4 && client->CtrlPending(); ++i)
              co_await asio::post(client->conn().executor(), asio::use_awaitable);
          }
          reading = false;
          break;
      }
    }
    // Frames already routed still go out, whatever ended the loop.
    flush.FlushAll();
  }

  // Teardown: remove our own entry only, close, count.
  Remove(key, client);
  client->Close();
  m.clients_active.Dec();
  conn->Close();
}


void FlushList::Add(const std::shared_ptr<Client>& c) {
  for (const auto& x : list_)
    if (x == c) return;
  list_.push_back(c);
}

void FlushList::FlushAll() {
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

void Server::RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from) {
  FlushList flush;
  RouteSend(payload, from, flush);
  flush.FlushAll();
}

void Server::RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from, FlushList& flush) {
  if (payload.size() < protocol::kKeyLen) {
    Metrics().drop_unknown_peer.Inc();
    return;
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
      return;
    }
  }
  Client& to = *flush.last_;
  auto r = to.EnqueueDeferred(protocol::kRecv, from, payload.subspan(protocol::kKeyLen));
  if (r == Client::Offered::kRefused) {
    Metrics().drop_slow_client.Inc();
    return;
  }
  if (r == Client::Offered::kFlushNeeded && !flush.last_added_) {
    flush.Add(flush.last_);
    flush.last_added_ = true;
  }
  ++flush.egress_packets_;
  flush.egress_bytes_ += payload.size();
}

}  // namespace vorn::relay
