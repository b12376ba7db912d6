#include "relay/router.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/seeded_hash.h"
#include "relay/registration.h"
#include "relay/relay_metrics.h"

namespace vorn::relay {

std::size_t PeerKeyHash::operator()(const PeerKey& k) const noexcept {
  // Clients choose the keys they register: the seed keeps the registry's
  // bucket layout unpredictable to them.
  return static_cast<std::size_t>(SeededHash(k));
}

std::size_t Router::RegisteredCount() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

bool Router::Insert(const PeerKey& key, const std::shared_ptr<Client>& client, std::size_t limit) {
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
  if (remote_) remote_->Claimed(key, client);
  return true;
}

std::size_t Router::DisconnectIf(const std::function<bool(const PeerKey&)>& pred) {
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

std::vector<std::shared_ptr<Client>> Router::RegisteredClients() const {
  std::vector<std::shared_ptr<Client>> all;
  std::shared_lock lock(mu_);
  all.reserve(conns_.size());
  for (const auto& [key, client] : conns_) all.push_back(client);
  return all;
}

void Router::Remove(const PeerKey& key, const std::shared_ptr<Client>& client) {
  {
    std::unique_lock lock(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end() || it->second != client) return;
    version_.fetch_add(1, std::memory_order_release);
    conns_.erase(it);
  }
  if (remote_) remote_->Released(key, client);
}

std::shared_ptr<Client> Router::Find(const PeerKey& key) const {
  std::shared_lock lock(mu_);
  auto it = conns_.find(key);
  return it == conns_.end() ? nullptr : it->second;
}

std::vector<PeerKey> Router::RegisteredKeys() const {
  std::vector<PeerKey> keys;
  std::shared_lock lock(mu_);
  keys.reserve(conns_.size());
  for (const auto& [key, client] : conns_) keys.push_back(key);
  return keys;
}

void RouteBatch::Add(const std::shared_ptr<Client>& c) {
  for (const auto& x : list_)
    if (x == c) return;
  list_.push_back(c);
}

RouteBatch::~RouteBatch() {
  if (remote_) remote_->FlushRemote(this);
}

void RouteBatch::FlushAll() {
  if (remote_) remote_->FlushRemote(this);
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

namespace {

// The one wait of routing: flushes what `batch` routed, waits for room in
// the queue of the receiver `route` last answered kWaitForRoom for (left as
// the batch's last destination), and routes again, until it is done.
template <typename Route>
awaitable<void> WaitAndRoute(RouteBatch& batch, std::shared_ptr<Client>& last, asio::any_io_executor own,
                             std::size_t len, Route route) {
  do {
    std::shared_ptr<Client> to = last;
    batch.FlushAll();
    co_await Client::WaitForRoom(std::move(to), own, len);
  } while (route() == Router::Routed::kWaitForRoom);
}

}  // namespace

awaitable<void> Router::RouteSendWaiting(std::span<const std::uint8_t> payload, const PeerKey& from,
                                         RouteBatch& batch, asio::any_io_executor own) {
  // Routed again to whoever holds the key by then.
  co_await WaitAndRoute(batch, batch.last_, std::move(own), payload.size(),
                        [&] { return RouteSend(payload, from, batch); });
}

void Router::RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from) {
  RouteBatch flush;
  // No wait: after a flush each receiver is offered once more, delivered
  // or dropped.
  if (RouteSend(payload, from, flush) == Routed::kWaitForRoom) {
    flush.FlushAll();
    if (RouteSend(payload, from, flush) == Routed::kWaitForRoom) Metrics().drop_slow_client.Inc();
  }
  flush.FlushAll();
}

Router::Routed Router::RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from, RouteBatch& flush) {
  if (payload.size() < protocol::kKeyLen) {
    Metrics().drop_unknown_peer.Inc();
    return Routed::kDone;
  }
  return RouteTo(payload.first<protocol::kKeyLen>(), from, payload.subspan(protocol::kKeyLen), flush, &payload);
}

Router::Routed Router::DeliverFromRemote(const PeerKey& to, const PeerKey& from, std::span<const std::uint8_t> data,
                                         RouteBatch& flush) {
  return RouteTo(to, from, data, flush, nullptr);
}

awaitable<void> Router::DeliverFromRemoteWaiting(const PeerKey& to, const PeerKey& from,
                                                 std::span<const std::uint8_t> data, RouteBatch& batch,
                                                 asio::any_io_executor own) {
  co_await WaitAndRoute(batch, batch.last_, std::move(own), protocol::kKeyLen + data.size(),
                        [&] { return DeliverFromRemote(to, from, data, batch); });
}

Router::Routed Router::RouteTo(std::span<const std::uint8_t, protocol::kKeyLen> to_key, const PeerKey& from,
                               std::span<const std::uint8_t> data, RouteBatch& flush,
                               const std::span<const std::uint8_t>* send_payload) {
  // The destination of the previous frame, while the table has not
  // changed since it was looked up; otherwise a lookup under the read lock.
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  if (!flush.last_ || flush.last_version_ != version ||
      std::memcmp(flush.last_key_.data(), to_key.data(), protocol::kKeyLen) != 0) {
    std::memcpy(flush.last_key_.data(), to_key.data(), protocol::kKeyLen);
    flush.last_added_ = false;
    {
      std::shared_lock lock(mu_);
      flush.last_version_ = version_.load(std::memory_order_relaxed);
      auto it = conns_.find(flush.last_key_);
      if (it != conns_.end()) flush.last_ = it->second;
      else flush.last_.reset();
    }
    if (!flush.last_) {
      // Not held here: another relay of the region may hold it (a SEND of
      // a client here; never a frame another relay sent).
      if (send_payload && remote_ && remote_->Forward(*send_payload, from, &flush)) {
        flush.remote_ = remote_;
        return Routed::kDone;
      }
      Metrics().drop_unknown_peer.Inc();
      return Routed::kDone;
    }
  }
  Client& to = *flush.last_;
  auto r = to.EnqueueDeferred(protocol::kRecv, from, data);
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
  flush.egress_bytes_ += protocol::kKeyLen + data.size();
  return Routed::kDone;
}

}  // namespace vorn::relay
