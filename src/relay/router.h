// The key table and routing of one relay: which client holds each key, and
// where a SEND goes.
//
// The table maps a PeerKey to the client registered under it, under one
// reader-writer lock: sessions take the write side to insert and remove
// their own client, routing takes the read side to look up a destination,
// and nothing is encoded, queued or written while it is held. A key held
// by no client here may be held by another relay of the region: routing
// then hands the frame to the remote side (RemoteRoutes), when one is set.
//
// Thread-safety: every operation may be called from any thread, except
// where it says it runs on the caller's event loop. SetRemote is called
// once, before the relay serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "asio/asio.h"
#include "protocol/frame.h"
#include "relay/client.h"

namespace vorn::relay {

using protocol::PeerKey;

struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept;
};

// Where keys held by other relays of the region are reached (the
// backplane). Called by the router; every method may be called from any
// event loop at once and must never wait.
class RemoteRoutes {
 public:
  virtual ~RemoteRoutes() = default;
  // `client` registered `key` here (after the table holds it; by then a
  // newer local registration may have replaced it).
  virtual void Claimed(const PeerKey& key, const std::shared_ptr<Client>& client) = 0;
  // `client`, registered under `key` here, is gone (after the table dropped
  // it).
  virtual void Released(const PeerKey& key, const std::shared_ptr<Client>& client) = 0;
  // Forwards the SEND payload `payload` (destination key first) from `from`
  // when another relay holds the destination: true when it did (it then
  // counts what it does with the frame), false when no relay holds it.
  // `flush_token` is the caller's routing context: frames with one token
  // may be held until FlushRemote(token) is called, so that many go out
  // together.
  virtual bool Forward(std::span<const std::uint8_t> payload, const PeerKey& from, void* flush_token) = 0;
  // Sends what Forward held for `flush_token`.
  virtual void FlushRemote(void* flush_token) = 0;
};

// The routing context of one reader: what its routing keeps between the
// frames of one read batch. The receivers it offered frames to whose
// writing was left to it (Client::EnqueueDeferred), flushed once per batch
// so that each gets its frames of the batch in one write; the last
// destination it looked up, reused while the registry has not changed
// since (no lock, no map lookup for a run of frames to one peer); and the
// egress counts of the batch, added to the metrics before the flush.
// FlushAll forgets all but the last, so a reader waiting for its next read
// holds no other client; EndBatch forgets everything. Used by one task.
class RouteBatch {
 public:
  RouteBatch() = default;
  RouteBatch(const RouteBatch&) = delete;
  RouteBatch& operator=(const RouteBatch&) = delete;
  ~RouteBatch();
  void Add(const std::shared_ptr<Client>& c);
  bool empty() const { return list_.empty(); }
  // Counts, flushes and forgets every client.
  void FlushAll();
  // FlushAll, and the start of a new read batch.
  void EndBatch();

 private:
  friend class Router;
  std::vector<std::shared_ptr<Client>> list_;
  // The last destination: its key, its client and the registry version
  // it was looked up at.
  PeerKey last_key_{};
  std::shared_ptr<Client> last_;
  std::uint64_t last_version_ = 0;
  bool last_added_ = false;  // last_ is in list_
  std::uint64_t egress_packets_ = 0;
  std::uint64_t egress_bytes_ = 0;
  // The remote side that holds frames of this batch, if any.
  RemoteRoutes* remote_ = nullptr;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Sets the remote side: keys not held here are looked up there, and
  // this relay's registrations announced to it. Once, before serving; not
  // owned, must outlive the router's use.
  void SetRemote(RemoteRoutes* remote) { remote_ = remote; }
  RemoteRoutes* remote() const { return remote_; }

  // The table. Insert stores `client` under `key`, closing (under the
  // write lock) a client it replaces, which it then counts in
  // qel_vorn_clients_replaced_total and logs (throttled, after the lock);
  // with a `limit`, it stores nothing and answers false when `limit`
  // clients are registered and none of them under `key`. Remove deletes
  // the entry only while it still refers to `client`.
  bool Insert(const PeerKey& key, const std::shared_ptr<Client>& client, std::size_t limit = 0);
  void Remove(const PeerKey& key, const std::shared_ptr<Client>& client);
  // Number of registered clients.
  std::size_t RegisteredCount() const;
  // The client registered under `key` here, if any.
  std::shared_ptr<Client> Find(const PeerKey& key) const;
  // Closes every registered client whose key `pred` selects and answers how
  // many it ended: a client already closed, or already refused by its own
  // registration (Client::ClaimEnd), is neither closed again nor counted.
  // The table is copied under the read lock; `pred` and the closing run
  // after it.
  std::size_t DisconnectIf(const std::function<bool(const PeerKey&)>& pred);
  // A copy of the registered clients, taken under the read lock.
  std::vector<std::shared_ptr<Client>> RegisteredClients() const;
  // A copy of the registered keys, taken under the read lock.
  std::vector<PeerKey> RegisteredKeys() const;

  // Forwards the payload of a SEND received from `from` as a RECV to the
  // client registered under its first 32 bytes. Never waits; the outcome
  // shows only in the metrics.
  void RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from);
  // What the routing of one SEND asks of its caller.
  //   kDone         delivered to the queue (here or to another relay), or
  //                 dropped and counted
  //   kWaitForRoom  nothing done yet: the receiver's queue is full and the
  //                 receiver is not stalled (client.h); the caller runs
  //                 RouteSendWaiting, which flushes, waits for room and
  //                 routes the same SEND again, until kDone. This is the
  //                 relay's backpressure: the sender's reader reads nothing
  //                 meanwhile.
  enum class Routed { kDone, kWaitForRoom };
  // The same, leaving the write of the RECV to `flush` when no writer runs
  // for the destination.
  [[nodiscard]] Routed RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from, RouteBatch& flush);
  // After RouteSend answered kWaitForRoom for `payload`: flushes `batch`,
  // waits for room in the receiver's queue (Client::WaitForRoom) and routes
  // it again, until it is delivered or counted. Runs on `own`, the sending
  // client's loop.
  awaitable<void> RouteSendWaiting(std::span<const std::uint8_t> payload, const PeerKey& from, RouteBatch& batch,
                                   asio::any_io_executor own);
  // Delivers a frame that another relay routed here: a RECV from `from`
  // carrying `data` to the client registered under `to`, by the same rules
  // as a SEND of a local client (a key not held here is counted as
  // unknown_peer, never forwarded again), and the same backpressure: on
  // kWaitForRoom the caller runs DeliverFromRemoteWaiting.
  [[nodiscard]] Routed DeliverFromRemote(const PeerKey& to, const PeerKey& from, std::span<const std::uint8_t> data,
                                         RouteBatch& flush);
  awaitable<void> DeliverFromRemoteWaiting(const PeerKey& to, const PeerKey& from,
                                           std::span<const std::uint8_t> data, RouteBatch& batch,
                                           asio::any_io_executor own);

 private:
  // Routing to the key `to_key`; a key not held here goes to the remote
  // side when `send_payload` (the SEND it came in) is given.
  Routed RouteTo(std::span<const std::uint8_t, protocol::kKeyLen> to_key, const PeerKey& from,
                 std::span<const std::uint8_t> data, RouteBatch& flush,
                 const std::span<const std::uint8_t>* send_payload);

  mutable std::shared_mutex mu_;
  std::unordered_map<PeerKey, std::shared_ptr<Client>, PeerKeyHash> conns_;
  // Changed (under the write lock) by every Insert and Remove: a routing
  // cache entry read at the same version is still what the table says.
  std::atomic<std::uint64_t> version_{1};
  RemoteRoutes* remote_ = nullptr;
};

}  // namespace vorn::relay
