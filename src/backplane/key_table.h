// Who holds each key in the region, as one relay knows it: its own
// registrations (local claims) and those other relays announced (remote
// claims), each with its Stamp. One key has one holder, the newest
// registration: a claim only ever replaces an older one.
//
// Clocks: stamps compare registration times taken on different machines,
// so the relays' wall clocks must agree to within less than the shortest
// time between two registrations of one key on two relays; a clock that is
// ahead by more makes its relay's older registration win.
//
// Bounds: remote claims are capped (max_remote); a claim for a new key
// beyond the cap is refused (the caller counts it). Local claims are as
// many as the relay has registered clients.
//
// Thread-safety: every method may be called from any thread. Lookup takes
// the shared side of one reader-writer lock (many concurrent lookups);
// every change takes its exclusive side. Callers that need changes and
// what they publish about them to keep one order serialise the changes
// themselves (Backplane does).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backplane/codec.h"

namespace vorn::backplane {

struct KeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept;
};

class KeyTable {
 public:
  KeyTable(RelayId self, std::size_t max_remote) : self_(self), max_remote_(max_remote) {}

  // A registration on this relay (stamp.relay is this relay).
  //   kHeld        stored; it replaced any older claim of the key
  //   kSuperseded  a newer claim holds the key (another relay's, or a
  //                newer registration here): nothing stored, and the
  //                registration should end
  enum class Local { kHeld, kSuperseded };
  [[nodiscard]] Local ClaimLocal(const PeerKey& key, Stamp stamp);
  // Ends the local claim of `key` made with `stamp`; false (nothing done)
  // when the key is held by another claim.
  bool ReleaseLocal(const PeerKey& key, Stamp stamp);

  // Another relay's claim (stamp.relay is that relay).
  enum class Remote {
    kStored,      // a new holder, or a newer claim of the same or another relay
    kUnchanged,   // this claim or a newer remote one already holds the key
    kLocalNewer,  // a newer local claim holds it: re-announce that one
    kTakenOver,   // it replaced a local claim (returned in `local`)
    kFull,        // a new key, and the remote claims are at the cap
  };
  struct RemoteResult {
    Remote what;
    Stamp local{};  // the local claim, for kLocalNewer and kTakenOver
  };
  RemoteResult ClaimRemote(const PeerKey& key, Stamp stamp);
  // Ends another relay's claim made with exactly `stamp`; false when the
  // key is held by anything else.
  bool ReleaseRemote(const PeerKey& key, Stamp stamp);

  // Another relay says it holds no client of `key` as of its clock `time`:
  // drops the claim of that relay for the key made no later than then (a
  // release this relay missed). False when the key is held otherwise.
  bool DisclaimRemote(const PeerKey& key, RelayId relay, std::uint64_t time_ns);
  // Whether `key` is held by a local claim.
  bool HeldHere(const PeerKey& key) const;

  // The other relay that holds `key`; nothing when the key is local or
  // unknown. Shared lock only.
  std::optional<RelayId> Lookup(const PeerKey& key) const;
  // The claim that holds `key`, local or remote.
  std::optional<Stamp> Holder(const PeerKey& key) const;

  // Drops every claim of `relay`; returns how many.
  std::size_t ForgetRelay(RelayId relay);

  // Local claims in key order, starting after `after` (from the first when
  // empty), at most `n`: an anti-entropy pass walks them slice by slice,
  // unaffected by claims that come and go meanwhile.
  std::vector<std::pair<PeerKey, Stamp>> LocalSlice(const std::optional<PeerKey>& after, std::size_t n) const;

  std::size_t local_count() const;
  std::size_t remote_count() const;
  RelayId self() const { return self_; }

 private:
  const RelayId self_;
  const std::size_t max_remote_;
  mutable std::shared_mutex mu_;
  std::unordered_map<PeerKey, Stamp, KeyHash> holders_;  // every key's holder
  std::map<PeerKey, Stamp> local_;                       // the local ones, ordered
  std::size_t remote_ = 0;
};

}  // namespace vorn::backplane
