// The backplane: the relays of one region share their keys and carry each
// other's packets through a NATS cluster. The relay core sees it through
// this header only: the Backplane (claims, lookups, outgoing batches) and
// the BackplaneSink it implements (incoming batches, keys taken over).
//
// Subjects, under the prefix P (default "vorn"):
//   P.r.<id>    batches for the relay with that id (16 lowercase hex
//               digits); each relay subscribes to its own
//   P.presence  claims and releases, heartbeats and sync requests of every
//               relay; every relay subscribes. One subscription, so each
//               relay's presence messages are handled in the order it
//               published them (NATS keeps one publisher's order).
//
// Presence. A registration claims its key with a Stamp (NewStamp: the
// wall-clock time and this relay's id); the newest stamp holds the key in
// the whole region (key_table.h says what that assumes of clocks). Claims
// and releases are published as they happen (coalesced into one message
// per wake-up of the publisher); every relay sends a heartbeat every
// heartbeat_interval, and forgets a relay it has not heard from for
// forget_after with all its keys (so a relay that died, was cut off or was
// frozen is given up). Each relay also re-announces its claims slice by
// slice (reannounce_batch every heartbeat), so a claim a relay missed
// heals; a release a relay missed heals at the first packet it sends for
// that key: the relay it names answers with a disclaim (codec.h). On every (re)connection a relay announces all its claims and asks
// the others to do the same (a sync request); a relay that hears from a
// relay it does not know asks for a sync too. A claim newer than a local
// one replaces it and the sink is told (TakenOver); an older one is
// ignored and answered by announcing the local claim again, so a relay
// that comes back after a freeze never takes a key back from a newer
// registration.
//
// Packets. The core appends (from, to, data) frames to an OutBatcher per
// event loop, one batch per destination relay; a batch (one NATS message)
// is handed over when it holds about batch_bytes, and at the latest at the
// batcher's Flush. Publishing never blocks the caller: batches go through a
// queue bounded in bytes to the publisher thread; a full queue drops the
// batch (publish_buffer_full) and, while NATS is unreachable, batches are
// dropped at once (backplane_down): nothing queues without bound. Incoming
// batches are decoded on a NATS thread (malformed ones dropped and
// counted) and handed to BackplaneSink::Deliver, which must not touch an
// event loop's state there (it posts to the owning loop).
//
// Connection. The URLs are tried in turn, for ever, with a back-off
// between rounds (100 ms doubling to 2 s); a relay started before any
// server is reachable keeps trying and joins once one starts. A server
// that goes away sends the connection to another URL; NATS resubscribes.
// Connects, disconnects, reconnects and the final close are logged once
// each ("backplane: connected to nats://...") and qel_vorn_backplane_up
// follows them.
//
// Threads: the NATS client's own threads (one per subscription, one for
// connection events) and one publisher thread of the Backplane, which
// publishes, sends heartbeats, forgets silent relays and re-announces.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backplane/codec.h"
#include "backplane/key_table.h"
#include "common/error.h"

namespace vorn::backplane {

struct BackplaneOptions {
  // NATS server URLs (nats://host:port, tls://host:port, with user and
  // password allowed: nats://user:pass@host:port). Not empty.
  std::vector<std::string> urls;
  // Use only these URLs, not the other servers of the cluster that the
  // servers announce (for servers that announce addresses the relay
  // cannot reach).
  bool ignore_discovered_servers = false;
  // Subject prefix: one or more tokens of letters, digits, '-' and '_',
  // joined by dots.
  std::string prefix = "vorn";
  // A NATS credentials file (user JWT and NKey seed); empty for none.
  std::string creds_file;
  // TLS to NATS: the CA to verify the servers with; a client certificate
  // chain and its key (both or neither). Any of them turns TLS on.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  std::chrono::milliseconds heartbeat_interval{1000};
  std::chrono::milliseconds forget_after{3000};
  // Local claims re-announced per heartbeat.
  std::size_t reannounce_batch = 1024;
  // Remote claims kept at most.
  std::size_t max_remote_keys = 4 * 1024 * 1024;
  // Bytes of batches waiting for the publisher at most.
  std::size_t publish_buffer_bytes = 32 * 1024 * 1024;
  // Bytes of claims and releases waiting for the publisher at most.
  std::size_t presence_buffer_bytes = 8 * 1024 * 1024;
  // A batch is handed over once it holds this many bytes.
  std::size_t batch_bytes = 64 * 1024;
  // This relay's id; 0 draws a random one.
  RelayId relay_id = 0;
};

// The frames of one batch another relay sent to this one, with the
// storage their data points into. Immutable; may be shared between
// threads.
struct InBatch {
  RelayId from_relay = 0;
  std::vector<Frame> frames;
  std::shared_ptr<const void> storage;
};

// What the relay core does for the backplane. Called on NATS threads, at
// any time between Start and the end of Stop, possibly from several
// threads at once; implementations must not block (post work to the
// owning event loop instead) and must not call Stop.
class BackplaneSink {
 public:
  virtual ~BackplaneSink() = default;
  // A batch for clients of this relay. The sink delivers each frame to the
  // local client registered under `to` as a RECV from `from`, in order per
  // sender and receiver, and counts a frame for a key no client holds as
  // unknown_peer. The batch's storage (the NATS message) lives as long as
  // the sink holds the batch: the sink bounds how many it holds (the NATS
  // client bounds only the messages not yet handed over).
  virtual void Deliver(std::shared_ptr<const InBatch> batch) = 0;
  // A newer registration on another relay took `key` over from the local
  // registration with stamp `local`: the sink closes that client (if it is
  // still the one registered with that stamp).
  virtual void TakenOver(const PeerKey& key, Stamp local) = 0;
};

class Backplane {
 public:
  // Checks the options (error "backplane: ...": no URL, a bad prefix, a
  // certificate without its key) and reads nothing yet. `sink` must
  // outlive the Backplane.
  [[nodiscard]] static std::expected<std::unique_ptr<Backplane>, Error> Create(BackplaneOptions options,
                                                                               BackplaneSink* sink);
  ~Backplane();  // Stop()
  Backplane(const Backplane&) = delete;
  Backplane& operator=(const Backplane&) = delete;

  // Loads the credentials and TLS files (an unreadable one is an error
  // naming it), starts connecting without waiting for a server, subscribes
  // and starts the publisher thread. Once only. Any thread.
  Error Start();
  // Closes the connection, stops the publisher thread and waits (bounded)
  // until no NATS thread calls the sink any more. Idempotent. Never from a
  // sink callback.
  void Stop();

  RelayId relay_id() const { return self_; }
  const std::string& prefix() const { return options_.prefix; }
  // Whether the connection to NATS is up now; whether it ever was (for
  // /readyz: ready after the first connection).
  bool up() const { return up_.load(std::memory_order_acquire); }
  bool ever_connected() const { return ever_up_.load(std::memory_order_acquire); }
  // Waits until the first connection, at most `bound`; true once connected.
  bool WaitConnected(std::chrono::milliseconds bound);

  // A stamp for a registration made now: the wall-clock time, never less
  // than the last stamp this relay made plus 1 ns, and this relay's id.
  // Any thread.
  Stamp NewStamp();
  // A local registration of `key` with `stamp` (from NewStamp): recorded
  // and announced. False when a newer claim already holds the key: the
  // caller ends the registration. Any thread; never blocks on NATS.
  [[nodiscard]] bool Claim(const PeerKey& key, Stamp stamp);
  // The end of the local registration made with `stamp`: announced unless
  // a newer claim holds the key by now. Any thread.
  void Release(const PeerKey& key, Stamp stamp);
  // The other relay that holds `key`; nothing when it is local or held
  // nowhere. A shared lock only: for every SEND to a key that is not local.
  std::optional<RelayId> Lookup(const PeerKey& key) const { return table_.Lookup(key); }

  // Reads the credentials and TLS files again; they take effect at the
  // next reconnection: the current connection stays while it is up, and
  // once it is down a new connection with the new files replaces it. An
  // unreadable or unusable file is an error and the old settings stay.
  // Any thread but a sink callback.
  Error ReloadTLS();

  // Hands one encoded batch (codec.h, kind kBatch) of `packets` frames to
  // the publisher for relay `to`; dropped and counted when NATS is down or
  // the queue is full. Never blocks. Any thread. (OutBatcher calls it.)
  void Publish(RelayId to, std::vector<std::uint8_t> batch, std::uint32_t packets);

  std::size_t batch_bytes() const { return options_.batch_bytes; }
  const KeyTable& table() const { return table_; }
  // Relays heard from within forget_after.
  std::size_t relay_count() const;

 private:
  struct Nats;  // the NATS client objects, kept out of this header
  friend struct NatsCallbacks;
  Backplane(BackplaneOptions options, BackplaneSink* sink, RelayId self);

  // NATS callbacks (C entry points forward to these).
  void OnData(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> storage);
  void OnPresence(std::span<const std::uint8_t> bytes);
  void OnConnected(Nats* n, const std::string& url, bool reconnect);
  void OnDisconnected(Nats* n);
  void OnClosed(Nats* n);
  void OnSlowConsumer();

  // A connection with the current options and files, not yet connected.
  std::expected<std::unique_ptr<Nats>, Error> NewConnection() const;
  // Connects `n` (without waiting for a server) and subscribes; it becomes
  // the current connection.
  Error Open(Nats& n);
  // Closes `n` and destroys it once no NATS thread uses it.
  void Retire(std::unique_ptr<Nats> n);
  // On the publisher thread while NATS is down: replaces the connection
  // with the one ReloadTLS made.
  void SwapIfReloaded();

  // Appends one update to the pending presence message; presence_mu_ held.
  void AppendUpdateLocked(Op op, const PeerKey& key, std::uint64_t time_ns);
  void Heard(RelayId relay, bool* unknown);
  void Wake();
  void Run();  // the publisher thread
  // One pass of the housekeeping: heartbeat, expiry, re-announce of a
  // slice of the local claims.
  void Tick(std::chrono::steady_clock::time_point now);
  // The presence messages to publish now, in order: the pending updates,
  // then all local claims (`all`) or the next slice of them (`slice`).
  std::vector<std::vector<std::uint8_t>> TakePresence(bool all, bool slice);
  bool PublishRaw(const std::string& subject, std::span<const std::uint8_t> bytes);
  const std::string& SubjectOf(RelayId relay);

  const BackplaneOptions options_;
  BackplaneSink* const sink_;
  const RelayId self_;
  const std::string presence_subject_;
  const std::string own_subject_;
  KeyTable table_;
  std::atomic<std::uint64_t> last_stamp_{0};

  std::atomic<bool> up_{false};
  std::atomic<bool> ever_up_{false};
  std::atomic<bool> stopping_{false};

  // The connection; replaced only on the publisher thread (after Start).
  std::unique_ptr<Nats> nats_;
  // The connection whose callbacks count (those of one being retired are
  // ignored).
  std::atomic<Nats*> current_{nullptr};

  // Serialises claim changes with the presence updates they append, so the
  // updates are published in the order the table changed.
  std::mutex presence_mu_;
  std::vector<Writer> pending_presence_;  // kPresence messages, oldest first
  std::size_t pending_presence_bytes_ = 0;

  // Queue of the publisher thread.
  struct OutItem {
    RelayId to;
    std::vector<std::uint8_t> bytes;
    std::uint32_t packets;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OutItem> queue_;
  std::size_t queued_bytes_ = 0;
  bool wake_ = false;
  bool announce_all_ = false;  // a (re)connection or a sync request
  bool send_sync_ = false;     // ask the others for theirs
  std::string connected_url_;  // for the log lines; mu_
  std::unique_ptr<Nats> reload_;  // made by ReloadTLS, waiting for a swap; mu_
  std::thread thread_;

  // Other relays and when they were last heard from.
  mutable std::mutex relays_mu_;
  std::unordered_map<RelayId, std::chrono::steady_clock::time_point> relays_;

  // Publisher-thread state.
  std::unordered_map<RelayId, std::string> subjects_;
  std::optional<PeerKey> reannounce_cursor_;
  std::chrono::steady_clock::time_point last_tick_{};
  bool was_down_ = false;  // a tick found NATS down

  std::mutex state_mu_;
  bool started_ = false;
  bool stopped_ = false;
};

// The outgoing batches of one event loop: frames for other relays, one
// open batch per destination relay. Append never blocks; a batch is handed
// to the Backplane when it reaches batch_bytes, the rest at Flush (the end
// of a read batch). Not thread-safe: owned and used by one loop.
class OutBatcher {
 public:
  explicit OutBatcher(Backplane& backplane) : bp_(backplane) {}
  ~OutBatcher() { Flush(); }
  OutBatcher(const OutBatcher&) = delete;
  OutBatcher& operator=(const OutBatcher&) = delete;

  // Adds a frame for the client `to` held by relay `relay`; `data` is at
  // most kMaxFrameData bytes.
  void Append(RelayId relay, const PeerKey& from, const PeerKey& to, std::span<const std::uint8_t> data);
  // Hands every open batch over.
  void Flush();

 private:
  struct Open {
    RelayId relay;
    Writer writer;
  };
  Backplane& bp_;
  std::vector<Open> open_;  // few: one per destination relay
};

// The subjects, for tests and tools: P.r.<16 hex digits> and P.presence.
std::string DataSubject(const std::string& prefix, RelayId relay);
std::string PresenceSubject(const std::string& prefix);

}  // namespace vorn::backplane
