/*
 * Decides which clients the relay takes and how fast each may be read, and counts and logs those
 * it turns away. A connection first takes a slot for its source address; at registration its key
 * is checked against the allow list, which can be replaced while clients are connected. The state
 * of a client's read pacer outlives its connection, so reconnecting resumes the old bucket. The
 * list, the kept pacers and the address counts each have their own mutex, and no function here
 * holds two of them at once.
 */
#include "relay/admission/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "asio/net.h"
#include "common/format.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "common/seeded_hash.h"
#include "metrics/named_opts.h"
#include "relay/transport/conn.h"

namespace vorn::relay {

namespace {

constexpr auto& O = metrics::NamedOpts;

// A counter kept in microseconds and exposed in seconds.
class SecondsCounter final : public metrics::Collector {
 public:
  // Keeps a reference to the counter, so the counter must outlive the collector; Declare passes
  // one that is never freed.
  SecondsCounter(std::string name, std::string help, const metrics::Counter& us)
      : name_(std::move(name)), help_(std::move(help)), us_(us) {}
  std::vector<metrics::Desc> Describe() const override { return {{name_, help_, {}}}; }
  Error Collect(std::vector<metrics::FamilySnapshot>& out) const override {
    metrics::FamilySnapshot f;
    f.name = name_;
    f.help = help_;
    f.type = metrics::Type::kCounter;
    // A count of 1500000 microseconds is exposed as 1.5.
    f.samples.push_back({{}, static_cast<double>(us_.Value()) / 1e6});
    out.push_back(std::move(f));
    return Error();
  }

 private:
  std::string name_;
  std::string help_;
  const metrics::Counter& us_;
};

// Must run once only, since it registers the metrics; the static in Metrics() sees to that. The
// labelled counters are looked up here, so counting a refusal needs no label lookup.
AdmissionMetrics* Declare() {
  using namespace metrics;
  auto& refused = MustPreheatCounterVec(
      O("qel_vorn_admission_refused_total",
        "Clients refused by the admission settings, by reason (not_allowed: key not in --allow-keys, capacity: "
        "--max-clients reached, per_ip: --max-conns-per-ip reached)."),
      "reason", {"not_allowed", "capacity", "per_ip"});
  auto& reload = MustPreheatCounterVec(
      O("qel_vorn_allow_keys_reload_total", "Allow-list reloads on SIGHUP (--allow-keys), by outcome."), "result",
      {"ok", "error"});
  auto& keys = MustNewGauge(O("qel_vorn_allow_keys", "Keys in the allow list in use (0 without --allow-keys)."));
  auto& delisted = MustNewCounter(O("qel_vorn_allow_keys_disconnected_total",
                                    "Registered clients disconnected because a reloaded allow list no longer lists "
                                    "their key."));
  auto& paused = MustNewCounter(O("qel_vorn_client_rate_paused_total",
                                  "Times a client's reader paused because the client sent faster than --client-rate."));
  // Not registered itself: exposed in seconds by the collector below.
  auto* paused_us = new Counter();
  MustRegister(std::make_shared<SecondsCounter>(
      "qel_vorn_client_rate_paused_seconds_total",
      "Seconds client readers spent paused because their clients sent faster than --client-rate.", *paused_us));
  return new AdmissionMetrics{refused,
                              refused.WithLabelValues({"not_allowed"}),
                              refused.WithLabelValues({"capacity"}),
                              refused.WithLabelValues({"per_ip"}),
                              reload,
                              reload.WithLabelValues({"ok"}),
                              reload.WithLabelValues({"error"}),
                              keys,
                              delisted,
                              paused,
                              *paused_us};
}

// Per reason.
log::Throttle& RefusalLogThrottle() {
  // Never deleted, so a thread that still logs while the process exits does not meet a destroyed
  // throttle.
  static log::Throttle* t = new log::Throttle(Admission::kLogInterval);
  return *t;
}

std::string_view ReasonLabel(Admission::Reason r) {
  switch (r) {
    case Admission::Reason::kNotAllowed:
      return "not_allowed";
    case Admission::Reason::kCapacity:
      return "capacity";
    case Admission::Reason::kPerIp:
      return "per_ip";
  }
  return "";
}

metrics::Counter& ReasonCounter(Admission::Reason r) {
  const AdmissionMetrics& m = Admission::Metrics();
  switch (r) {
    case Admission::Reason::kNotAllowed:
      return m.refused_not_allowed;
    case Admission::Reason::kCapacity:
      return m.refused_capacity;
    case Admission::Reason::kPerIp:
      // Shares the return below, which also gives a value outside the enum a valid reference.
      break;
  }
  return m.refused_per_ip;
}

// "vorn: admission refused (REASON) for peer KEY at ADDR (+N more ...)",
// at most one line per reason per minute. `key` is null for a refusal
// before registration.
void LogRefusal(Admission::Reason r, const std::string& remote, const protocol::PeerKey* key) {
  // Asked before any text is built, so a suppressed refusal costs no formatting.
  auto d = RefusalLogThrottle().Allow(ReasonLabel(r));
  if (!d.allowed) return;
  std::string who = key ? fmt::format("peer {} at {}", HexBytes(std::span<const std::uint8_t>(key->data(), 4)),
                                      PeerAddr(remote))
                        : PeerAddr(remote);
  log::Printf("vorn: admission refused ({}) for {}{}", ReasonLabel(r), who,
              log::MoreSuffix(d.suppressed, {.of_this_kind = true, .see = "qel_vorn_admission_refused_total"}));
}

}  // namespace

void AdmissionMetrics::AddPausedTime(std::chrono::steady_clock::duration d) const {
  // The cast truncates, so a pause of 900 ns adds nothing. A negative duration must not reach the
  // unsigned conversion below, where it would become a huge count.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us > 0) paused_us.Add(static_cast<std::uint64_t>(us));
}

const AdmissionMetrics& Admission::Metrics() {
  static const AdmissionMetrics* m = Declare();
  return *m;
}

Admission::Admission(AdmissionLimits limits) : limits_(limits) {}

std::uint64_t Admission::client_burst() const {
  // An explicit burst is taken as it is, even below kMaxFrameBytes; the floor applies only to the
  // default derived from the rate.
  if (limits_.client_burst > 0) return limits_.client_burst;
  return std::max(limits_.client_rate, kMaxFrameBytes);
}

// ---- Key allow list.

void Admission::SetAllowList(std::shared_ptr<const AllowList> list) {
  // Read before the swap, after which `list` holds the previous list.
  Metrics().allow_keys.Set(list ? static_cast<double>(list->size()) : 0.0);
  {
    std::lock_guard lock(list_mu_);
    list_.swap(list);
  }
  // The old list, if this held the last reference, is freed here, outside
  // the lock.
}

std::shared_ptr<const AllowList> Admission::allow_list() const {
  std::lock_guard lock(list_mu_);
  // The copy keeps the list alive for the caller across a reload, and the list is const, so it can
  // be searched without the lock.
  return list_;
}

// Without a list every key passes. The ticket keeps the list it was judged by, for StillListed to
// compare with later.
Admission::Ticket Admission::CheckKey(const protocol::PeerKey& key) const {
  Ticket t;
  t.list = allow_list();
  t.refused = t.list && !t.list->Contains(key);
  return t;
}

bool Admission::StillListed(const Ticket& ticket, const protocol::PeerKey& key) const {
  std::shared_ptr<const AllowList> now = allow_list();
  // The ticket's reference keeps the old list's address from being reused, so equal pointers do
  // mean the same list. This says nothing about `refused`: a refused ticket also gets true here,
  // so callers must look at that flag first.
  if (now == ticket.list) return true;
  // The list was replaced since the check: a removed list admits everyone, a new one is searched
  // again.
  return !now || now->Contains(key);
}

// ---- Registration refusals.

void Admission::CountRefusal(Reason reason, const std::string& remote, const protocol::PeerKey& key) const {
  // Counts every refusal, while the log line is throttled, so the metric is the figure to rely on.
  ReasonCounter(reason).Inc();
  LogRefusal(reason, remote, &key);
}

std::string_view Admission::RefusalText(Reason reason) {
  return reason == Reason::kCapacity ? protocol::kReasonAtCapacity : protocol::kReasonNotAllowed;
}

// ---- Rate.

std::size_t Admission::KeyHash::operator()(const protocol::PeerKey& k) const noexcept {
  // Clients choose their keys: seeded.
  return static_cast<std::size_t>(SeededHash(k));
}

ReadPacer Admission::NewPacer(const protocol::PeerKey& key) {
  const std::uint64_t rate = limits_.client_rate, burst = client_burst();
  std::optional<ReadPacer::State> state;
  {
    std::lock_guard lock(kept_mu_);
    if (auto it = kept_.find(key); it != kept_.end()) {
      state = it->second.state;
      // Taken out, not copied, so one kept state resumes in one pacer only.
      kept_.erase(it);
    }
  }
  return state ? ReadPacer(rate, burst, *state) : ReadPacer(rate, burst);
}

void Admission::KeepPacer(const protocol::PeerKey& key, const ReadPacer& pacer) {
  const auto now = ReadPacer::Clock::now();
  const auto full_at = pacer.FullAt();
  // A full bucket holds nothing back, so it needs no entry.
  if (full_at <= now) return;
  std::lock_guard lock(kept_mu_);
  // A key already in the table replaces its own entry and needs no room.
  if (kept_.size() >= kMaxKeptBuckets && !kept_.contains(key)) {
    std::erase_if(kept_, [now](const auto& e) { return e.second.full_at <= now; });
    if (kept_.size() >= kMaxKeptBuckets) {
      // No bucket has refilled yet, so the one closest to full goes, as it loses the least: of two
      // that fill in 2 and 9 seconds, the first.
      kept_.erase(std::min_element(kept_.begin(), kept_.end(), [](const auto& x, const auto& y) {
        return x.second.full_at < y.second.full_at;
      }));
    }
  }
  kept_.insert_or_assign(key, Kept{pacer.state(), full_at});
}

std::size_t Admission::KeptBuckets() const {
  std::lock_guard lock(kept_mu_);
  return kept_.size();
}

// ---- Connections per source address.

std::optional<AddressKey> Admission::AddressKeyOf(const std::string& host_port) {
  // "1.2.3.4:5" or "[2001:db8::1]:5".
  std::string host;
  if (!host_port.empty() && host_port.front() == '[') {
    // For "[2001:db8::1]:5" the bracket is at index 12, so 11 characters are taken from index 1.
    auto close = host_port.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = host_port.substr(1, close - 1);
  } else {
    // Cuts at the last colon, so an IPv6 host must come in brackets.
    auto colon = host_port.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = host_port.substr(0, colon);
  }
  // A zone ("fe80::1%eth0") does not make another address.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) return MakeAddressKey(addr.to_v4().to_bytes(), kAddressPrefixBits);
  return MakeAddressKey(addr.to_v6().to_bytes(), kAddressPrefixBits);
}

Admission::AddressSlot::~AddressSlot() {
  // A slot without an owner was never counted. A move must clear the source's owner, or one
  // connection would be released twice.
  if (owner_) owner_->Release(key_);
}

std::optional<Admission::AddressSlot> Admission::TakeAddressSlot(const std::string& remote) {
  auto key = AddressKeyOf(remote);
  // An address that cannot be parsed gets a slot without an owner: admitted but not counted,
  // unlike nullopt, which means refused.
  if (!key) return AddressSlot();
  {
    std::lock_guard lock(addr_mu_);
    auto [it, inserted] = addresses_.try_emplace(*key, 0);
    // With a cap of 2, the third connection finds 2 and is refused, leaving the count unchanged.
    if (it->second < limits_.max_conns_per_ip) {
      ++it->second;
      return AddressSlot(this, *key);
    }
  }
  // Done after the lock is released, so logging does not hold up other connections.
  ReasonCounter(Reason::kPerIp).Inc();
  LogRefusal(Reason::kPerIp, remote, nullptr);
  return std::nullopt;
}

void Admission::Release(const AddressKey& key) {
  std::lock_guard lock(addr_mu_);
  auto it = addresses_.find(key);
  if (it == addresses_.end()) return;
  // Erasing at zero keeps the table to addresses that have connections now.
  if (--it->second == 0) addresses_.erase(it);
}

std::size_t Admission::AddressTableSize() const {
  std::lock_guard lock(addr_mu_);
  return addresses_.size();
}

}  // namespace vorn::relay
