// Who may use the relay, and how much: the key allow list, the cap on
// registered clients, the cap on open connections per source address and
// the per-client byte rate. Every part is off unless configured; a Server
// without an Admission (the default) admits everyone and limits no one.
//
// Where each part acts:
//   - per address: first thing in a connection's task, before any TLS
//     handshake or read (TakeAddressSlot, called by the accept path's
//     ServeWithinAddressCap); refused connections are closed without a
//     byte written.
//   - allow list and total cap: in registration, after REGISTER and, with
//     proof of possession on, after the proof exchange, so that a refused
//     client learns nothing about the list before it proved its key
//     (CheckKey, then Server::Insert with max_clients(), then StillListed);
//     refused clients are counted here (CountRefusal), and the session
//     writes them ERROR "client not allowed" or "relay at capacity" and
//     closes them, never registered.
//   - reload: the program reads the new list, installs it (SetAllowList)
//     and disconnects the clients it no longer lists (Server::DisconnectIf).
//
// Admission decides and counts; it writes no frame and knows no server.
//   - rate: the reader of each registered client pauses while the client's
//     bucket is empty (ReadPacer, one per client, used by its reader only).
//
// Thread-safety: every member function may be called from any thread. The
// allow list is replaced as a whole (SetAllowList): readers copy a shared
// pointer under a mutex held only for that copy, so a registration never
// waits for a reload to read or parse a file. The address table has its own
// mutex, held for one map operation per connection opened or closed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "asio/asio.h"
#include "common/address_key.h"
#include "common/error.h"
#include "metrics/registry.h"
#include "protocol/frame.h"
#include "relay/admission/allow_list.h"
#include "relay/admission/read_pacer.h"

namespace vorn::relay {

struct AdmissionLimits {
  std::uint64_t max_clients = 0;       // 0: no cap
  std::uint64_t max_conns_per_ip = 0;  // 0: no cap
  std::uint64_t client_rate = 0;       // bytes per second; 0: no limit
  std::uint64_t client_burst = 0;      // bytes; 0: max(client_rate, kMaxFrameBytes)
};

// The admission metric families, declared in the process-wide registry on
// the first call of Admission::Metrics() (the program calls it at process
// initialisation), with their labelled series present at 0.
struct AdmissionMetrics {
  metrics::CounterVec& refused;
  metrics::Counter& refused_not_allowed;
  metrics::Counter& refused_capacity;
  metrics::Counter& refused_per_ip;
  metrics::CounterVec& reload;
  metrics::Counter& reload_ok;
  metrics::Counter& reload_error;
  metrics::Gauge& allow_keys;
  metrics::Counter& delisted;
  metrics::Counter& rate_paused;
  // Adds to qel_vorn_client_rate_paused_seconds_total.
  void AddPausedTime(std::chrono::steady_clock::duration d) const;
  metrics::Counter& paused_us;  // microseconds, exposed as seconds
};

class Admission {
 public:
  // The bytes of the largest frame: a header and 65535 payload bytes.
  static constexpr std::uint64_t kMaxFrameBytes = protocol::kHeaderLen + protocol::kMaxPayload;
  static constexpr auto kLogInterval = std::chrono::seconds(60);

  enum class Reason { kNotAllowed, kCapacity, kPerIp };

  explicit Admission(AdmissionLimits limits);

  static const AdmissionMetrics& Metrics();

  const AdmissionLimits& limits() const { return limits_; }
  std::uint64_t max_clients() const { return limits_.max_clients; }
  // The burst actually used: the configured one, or its default.
  std::uint64_t client_burst() const;

  // ---- Key allow list.

  // Installs `list` (null: no list, everyone allowed) with one pointer
  // swap and sets the key gauge. Registrations that already read the old
  // list finish with it; StillListed catches those that insert after the
  // swap.
  void SetAllowList(std::shared_ptr<const AllowList> list);
  std::shared_ptr<const AllowList> allow_list() const;

  // What CheckKey saw: the list it decided with, and whether it refused.
  struct Ticket {
    std::shared_ptr<const AllowList> list;
    bool refused = false;
  };
  // Whether `key` may register under the current list.
  Ticket CheckKey(const protocol::PeerKey& key) const;
  // After the registry insert of a client that `ticket` admitted: whether
  // the key is still listed, when the list was replaced in between. (A
  // reload disconnects the clients it finds in the registry; one inserted
  // after that scan is caught here.)
  bool StillListed(const Ticket& ticket, const protocol::PeerKey& key) const;

  // ---- Registration refusals.

  // Counts the refusal of `key` registering from `remote` and logs it
  // (throttled per reason, 60 s). The session then writes ERROR with
  // RefusalText(reason) and closes the connection. Any thread.
  void CountRefusal(Reason reason, const std::string& remote, const protocol::PeerKey& key) const;
  // The text of the ERROR frame that tells a client why it was refused.
  static std::string_view RefusalText(Reason reason);

  // ---- Connections per source address.

  // The table key of a source address ("host:port"): an IPv4 address as
  // itself (also when written IPv4-mapped), an IPv6 address by its /64
  // prefix (kAddressPrefixBits); nothing for text that is no address.
  static constexpr unsigned kAddressPrefixBits = 64;
  static std::optional<AddressKey> AddressKeyOf(const std::string& host_port);

  // One open connection counted against its source address; releases the
  // count when destroyed. Move-only.
  class AddressSlot {
   public:
    AddressSlot() = default;
    AddressSlot(AddressSlot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_) {}
    AddressSlot& operator=(AddressSlot&&) = delete;
    ~AddressSlot();

   private:
    friend class Admission;
    AddressSlot(Admission* owner, const AddressKey& key) : owner_(owner), key_(key) {}
    Admission* owner_ = nullptr;
    AddressKey key_{};
  };
  bool limits_addresses() const { return limits_.max_conns_per_ip > 0; }
  // A slot for a new connection from `remote` ("host:port"), or nothing
  // when that address already has max_conns_per_ip open (counted and
  // logged as per_ip). An address that cannot be read is not limited.
  std::optional<AddressSlot> TakeAddressSlot(const std::string& remote);
  // Entries in the address table: never more than the open connections.
  std::size_t AddressTableSize() const;

  // ---- Rate.

  bool limits_rate() const { return limits_.client_rate > 0; }
  // The bucket for a newly registered client of `key`: the one its last
  // connection left (KeepPacer), refilled for the time since, or a full
  // one.
  ReadPacer NewPacer(const protocol::PeerKey& key);
  // Keeps the bucket of a client of `key` whose connection ends, until it
  // would have refilled: a client that reconnects or registers its key
  // again gets no fresh burst. A full bucket is not kept. The table holds
  // at most kMaxKeptBuckets; when full, the buckets already refilled are
  // dropped, then the one that refills first.
  void KeepPacer(const protocol::PeerKey& key, const ReadPacer& pacer);
  static constexpr std::size_t kMaxKeptBuckets = 1 << 16;
  std::size_t KeptBuckets() const;

 private:
  void Release(const AddressKey& key);

  const AdmissionLimits limits_;
  mutable std::mutex list_mu_;  // guards list_ (a pointer copy or swap at a time)
  std::shared_ptr<const AllowList> list_;
  struct KeyHash {
    std::size_t operator()(const protocol::PeerKey& k) const noexcept;
  };
  struct Kept {
    ReadPacer::State state;
    ReadPacer::Clock::time_point full_at;
  };
  mutable std::mutex kept_mu_;  // guards kept_, one map operation at a time
  std::unordered_map<protocol::PeerKey, Kept, KeyHash> kept_;
  mutable std::mutex addr_mu_;
  std::unordered_map<AddressKey, std::uint32_t, AddressKeyHash> addresses_;
};

}  // namespace vorn::relay
