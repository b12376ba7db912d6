/*
 * Keeps the newest claim of each key, local or remote, in holders_, under one reader-writer lock.
 * Two things are derived from it and must change in the same locked step: local_ mirrors the
 * entries whose relay is self_, in key order, and remote_ counts the others. Claims compare stamps
 * to decide who wins, and releases remove only the claim they name.
 */
#include "backplane/key_table.h"

#include <mutex>

#include "common/seeded_hash.h"

namespace vorn::backplane {

std::size_t KeyHash::operator()(const PeerKey& k) const noexcept {
  // Clients choose their keys: the seed keeps the bucket layout
  // unpredictable to them.
  return static_cast<std::size_t>(SeededHash(k));
}

KeyTable::Local KeyTable::ClaimLocal(const PeerKey& key, Stamp stamp) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = holders_.try_emplace(key, stamp);
  if (!inserted) {
    // On equal times the greater relay id wins: time 100 from relay 7 beats time 100 from relay 5.
    // An equal stamp is a repeat of the same claim and is held again.
    if (it->second > stamp) return Local::kSuperseded;
    // The key passes from a remote holder to this relay, so it leaves the remote count.
    if (it->second.relay != self_) --remote_;
    it->second = stamp;
  }
  local_[key] = stamp;
  return Local::kHeld;
}

bool KeyTable::ReleaseLocal(const PeerKey& key, Stamp stamp) {
  std::unique_lock lock(mu_);
  auto it = holders_.find(key);
  // The exact stamp is required because a release can arrive late: if a client registered at 100
  // and again at 200, ending the first must not drop the second.
  if (it == holders_.end() || it->second != stamp || stamp.relay != self_) return false;
  holders_.erase(it);
  local_.erase(key);
  return true;
}

KeyTable::RemoteResult KeyTable::ClaimRemote(const PeerKey& key, Stamp stamp) {
  std::unique_lock lock(mu_);
  auto it = holders_.find(key);
  if (it == holders_.end()) {
    // Only a key without an entry meets the cap. Taking over a local key adds to remote_ without
    // this test, so the count can pass the cap, hence >= and not ==.
    if (remote_ >= max_remote_) return {Remote::kFull};
    holders_.emplace(key, stamp);
    ++remote_;
    return {Remote::kStored};
  }
  const Stamp old = it->second;
  if (old.relay == self_) {
    if (old > stamp) return {Remote::kLocalNewer, old};
    it->second = stamp;
    local_.erase(key);
    ++remote_;
    return {Remote::kTakenOver, old};
  }
  if (old >= stamp) return {Remote::kUnchanged};
  it->second = stamp;
  return {Remote::kStored};
}

bool KeyTable::ReleaseRemote(const PeerKey& key, Stamp stamp) {
  std::unique_lock lock(mu_);
  auto it = holders_.find(key);
  if (it == holders_.end() || it->second != stamp || stamp.relay == self_) return false;
  holders_.erase(it);
  --remote_;
  return true;
}

bool KeyTable::DisclaimRemote(const PeerKey& key, RelayId relay, std::uint64_t time_ns) {
  std::unique_lock lock(mu_);
  auto it = holders_.find(key);
  // A disclaim at time 500 drops that relay's claim stamped 500 or earlier; one stamped 501 was
  // made afterwards and stays.
  if (it == holders_.end() || relay == self_ || it->second.relay != relay || it->second.time_ns > time_ns) return false;
  holders_.erase(it);
  --remote_;
  return true;
}

bool KeyTable::HeldHere(const PeerKey& key) const {
  std::shared_lock lock(mu_);
  auto it = holders_.find(key);
  return it != holders_.end() && it->second.relay == self_;
}

std::optional<RelayId> KeyTable::Lookup(const PeerKey& key) const {
  std::shared_lock lock(mu_);
  auto it = holders_.find(key);
  if (it == holders_.end() || it->second.relay == self_) return std::nullopt;
  return it->second.relay;
}

std::optional<Stamp> KeyTable::Holder(const PeerKey& key) const {
  std::shared_lock lock(mu_);
  auto it = holders_.find(key);
  if (it == holders_.end()) return std::nullopt;
  return it->second;
}

std::size_t KeyTable::ForgetRelay(RelayId relay) {
  // Erasing local entries here would leave local_ out of step and subtract keys that remote_ never
  // counted.
  if (relay == self_) return 0;
  std::unique_lock lock(mu_);
  std::size_t n = std::erase_if(holders_, [relay](const auto& e) { return e.second.relay == relay; });
  remote_ -= n;
  return n;
}

std::vector<std::pair<PeerKey, Stamp>> KeyTable::LocalSlice(const std::optional<PeerKey>& after, std::size_t n) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<PeerKey, Stamp>> out;
  // upper_bound finds the first key greater than `after`, so the walk goes on correctly even if
  // that key has been released since the last slice.
  auto it = after ? local_.upper_bound(*after) : local_.begin();
  for (; it != local_.end() && out.size() < n; ++it) out.emplace_back(it->first, it->second);
  return out;
}

std::size_t KeyTable::local_count() const {
  std::shared_lock lock(mu_);
  return local_.size();
}

std::size_t KeyTable::remote_count() const {
  std::shared_lock lock(mu_);
  return remote_;
}

}  // namespace vorn::backplane
