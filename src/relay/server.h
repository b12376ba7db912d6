// The relay: the registry of registered clients and the per-connection
// handler that registers a client and dispatches its frames.
//
// One Server per process. It is fully configured (TLS flag, PoP keys and
// mode, region id) before the accept loop starts and never changed
// afterwards, so those fields are read without a lock. The registry maps a
// PeerKey to the client registered under it, under one reader-writer lock:
// handlers take the write side to insert and remove their own client,
// routing takes the read side to look up a destination, and nothing is
// encoded, queued or written while it is held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "asio/asio.h"
#include "common/shutdown.h"
#include "protocol/frame.h"
#include "relay/client.h"
#include "relay/transport/conn.h"
#include "relay/frame_reader.h"

namespace vorn::relay {

using protocol::PeerKey;

class Admission;

struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept;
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
  void Add(const std::shared_ptr<Client>& c);
  bool empty() const { return list_.empty(); }
  // Counts, flushes and forgets every client.
  void FlushAll();
  // FlushAll, and the start of a new read batch.
  void EndBatch();

 private:
  friend class Server;
  std::vector<std::shared_ptr<Client>> list_;
  // The last destination: its key, its client and the registry version
  // it was looked up at.
  PeerKey last_key_{};
  std::shared_ptr<Client> last_;
  std::uint64_t last_version_ = 0;
  bool last_added_ = false;  // last_ is in list_
  std::uint64_t egress_packets_ = 0;
  std::uint64_t egress_bytes_ = 0;
};

class Server {
 public:
  // An empty registry, TLS off, PoP off, no region id.
  static std::unique_ptr<Server> NewServer();
  // The same with the relay key pair set and PoP on in the given mode.
  // Returns the error "vorn: pop relay pubkey: <reason>" if the public key
  // cannot be derived (start-up then ends with it).
  static std::expected<std::unique_ptr<Server>, Error> NewServerWithPoP(bool enforce,
                                                                         const std::array<std::uint8_t, 32>& priv);

  // Serves one accepted connection for its whole life, on the connection's
  // event loop: registers the client, then reads and dispatches its frames.
  // On every way out, an exception included (which then propagates), the
  // connection is closed and a registered client is removed from the
  // registry, closed and no longer counted as active.
  awaitable<void> Handle(ShutdownContext& shutdown, std::shared_ptr<Conn> conn);

  // Forwards the payload of a SEND received from `from` as a RECV to the
  // client registered under its first 32 bytes. Never waits; the outcome
  // shows only in the metrics. Any thread.
  void RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from);
  // What the routing of one SEND asks of its caller.
  //   kDone         delivered to the queue, or dropped and counted
  //   kWaitForRoom  nothing done yet: the receiver's queue is full and the
  //                 receiver is not stalled (client.h); the caller runs
  //                 RouteSendWaiting, which flushes, waits for room and
  //                 routes the same SEND again, until kDone. This is the
  //                 relay's backpressure: the sender's reader reads nothing
  //                 meanwhile.
  enum class Routed { kDone, kWaitForRoom };
  // After RouteSend answered kWaitForRoom for `payload`: flushes `batch`,
  // waits for room in the receiver's queue (Client::WaitForRoom) and routes
  // it again, until it is delivered or counted. `reader` is the sending
  // client, whose loop the caller runs on. (Out of line, so a reader's
  // coroutine frame, held while it idles, does not carry what the wait
  // needs.)
  awaitable<void> RouteSendWaiting(std::span<const std::uint8_t> payload, const PeerKey& from, RouteBatch& batch,
                                   Client& reader);
  // The same, leaving the write of the RECV to `flush` when no writer runs
  // for the destination (the form above flushes at once, and counts a
  // receiver it would wait for as slow).
  [[nodiscard]] Routed RouteSend(std::span<const std::uint8_t> payload, const PeerKey& from, RouteBatch& flush);

  // Number of registered clients (for tests and tools).
  std::size_t RegisteredCount() const;

  // The registry operations of the handler (public for benchmarks): Insert
  // stores `client` under `key`, closing (under the write lock) a client it
  // replaces, which it then counts in qel_vorn_clients_replaced_total and
  // logs (throttled, after the lock); Remove deletes the entry only while it still refers to
  // `client`. With a `limit`, Insert stores nothing and answers false when
  // `limit` clients are registered and none of them under `key`.
  bool Insert(const PeerKey& key, const std::shared_ptr<Client>& client, std::size_t limit = 0);
  void Remove(const PeerKey& key, const std::shared_ptr<Client>& client);

  // Closes every registered client whose key `pred` selects and answers how
  // many it ended: a client already closed, or already refused by its own
  // registration (Client::ClaimEnd), is neither closed again nor counted.
  // The registry is copied under the read lock; `pred` and the closing run
  // after it. Their handlers then tear the registrations down, and route
  // none of the frames the clients had sent but not yet had read. Any
  // thread.
  std::size_t DisconnectIf(const std::function<bool(const PeerKey&)>& pred);
  // A copy of the registered clients, taken under the read lock; each may
  // be closed (Client::Close) from any thread. Any thread.
  std::vector<std::shared_ptr<Client>> RegisteredClients() const;

  bool TLSEnabled = false;
  // Who may register and how much each client may send (admission.h);
  // null, the default, admits everyone and limits no one.
  std::shared_ptr<Admission> admission;
  // Time limits of one connection: its TLS handshake, its REGISTER and its
  // proof. The relay keeps them at 10 s; tests set them shorter before the
  // accept loop starts rather than wait them out.
  std::chrono::nanoseconds TlsHandshakeDeadline = std::chrono::seconds(10);
  std::chrono::nanoseconds RegisterDeadline = std::chrono::seconds(10);
  std::chrono::nanoseconds ProofDeadline = std::chrono::seconds(10);
  std::array<std::uint8_t, 32> RelayPriv{};
  std::array<std::uint8_t, 32> RelayPub{};
  std::string RegionID;

  bool pop_enabled() const { return pop_enabled_; }
  bool pop_enforce() const { return pop_enforce_; }

 private:
  // One client's registry entry, held by its handler from the insert on;
  // destroying it tears the registration down: the entry is removed while
  // it still refers to this client, the client is closed and the active
  // gauge drops. Move-only.
  class Registration;

  Server() = default;

  // REGISTER (checked at its header, before any payload is read), the
  // proof-of-possession gate, the registry insert and REGISTER_ACK. Nothing
  // when the connection ends or is refused on the way; the connection is
  // then left for the caller to close.
  awaitable<std::optional<Registration>> Register(Conn& conn);
  // Answers an ECHO with its payload in an ECHO_REPLY, offered by the same
  // rule as a routed frame; when it does not fit, ECHO_BUSY and a
  // slow_client drop. False, with nothing done, when the queue is full and
  // no wait for room was made yet (`waited`): the caller waits
  // (EchoAfterWait) and calls again.
  static bool Echo(Client& client, std::span<const std::uint8_t> payload, RouteBatch& batch, bool waited);
  static awaitable<void> EchoAfterWait(Client& client, std::span<const std::uint8_t> payload, RouteBatch& batch);
  // Reads and dispatches the frames of a registered client until the peer
  // or the relay ends the connection.
  awaitable<void> ServeFrames(ShutdownContext& shutdown, FrameReader& reader, Client& client, const PeerKey& key);

  // The proof-of-possession exchange for a client whose REGISTER announced
  // the capability; true admits it. Counts and logs its refusals.
  awaitable<bool> DoPoP(Conn& conn, const PeerKey& key);

  mutable std::shared_mutex mu_;
  std::unordered_map<PeerKey, std::shared_ptr<Client>, PeerKeyHash> conns_;
  // Changed (under the write lock) by every Insert and Remove: a routing
  // cache entry read at the same version is still what the registry says.
  std::atomic<std::uint64_t> version_{1};
  bool pop_enabled_ = false;
  bool pop_enforce_ = false;
};

}  // namespace vorn::relay
