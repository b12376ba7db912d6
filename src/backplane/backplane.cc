#include "backplane/backplane.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <random>

#include "backplane/backplane_metrics.h"
#include "common/file.h"
#include "common/log.h"

namespace vorn::backplane {

namespace {

using Clock = std::chrono::steady_clock;

// Subscription limits: what the NATS client may buffer for one
// subscription before it drops messages (counted as slow_consumer).
constexpr int kPendingMsgs = 65536;
constexpr int kPendingBytes = 64 * 1024 * 1024;
// A presence message holds at most this many bytes of updates.
constexpr std::size_t kPresenceMessageBytes = 64 * 1024;
// How long Stop waits for the NATS threads to finish with the sink.
constexpr auto kStopBound = std::chrono::seconds(5);

bool ValidPrefix(const std::string& p) {
  if (p.empty() || p.front() == '.' || p.back() == '.') return false;
  char prev = '.';
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!ok) {
      return false;
    }
    prev = c;
  }
  return true;
}

// A URL without its user and password, for log lines.
std::string Redacted(std::string url) {
  auto scheme = url.find("://");
  auto at = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (at == std::string::npos) return url;
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return url.erase(start, at + 1 - start);
}

Error NatsError(std::string_view what, natsStatus s) {
  natsStatus ls = NATS_OK;
  const char* last = nats_GetLastError(&ls);
  std::string text = natsStatus_GetText(s);
  if (last && *last && std::string_view(last) != text) text += fmt::format(" ({})", last);
  return Error::New(fmt::format("backplane: {}: {}", what, text));
}

RelayId RandomRelayId() {
  std::random_device rd;
  for (;;) {
    RelayId id = (static_cast<RelayId>(rd()) << 32) | rd();
    if (id != 0) return id;
  }
}

// A readable file, or an error naming it (the NATS client itself reads
// credentials files only when it connects).
Error CheckReadable(std::string_view what, const std::string& path) {
  auto r = ReadWholeFile(path, 1024 * 1024);
  if (!r) return Error::Wrap(fmt::format("backplane: {}", what), r.error());
  return {};
}

}  // namespace

std::string DataSubject(const std::string& prefix, RelayId relay) { return fmt::format("{}.r.{:016x}", prefix, relay); }
std::string PresenceSubject(const std::string& prefix) { return prefix + ".presence"; }

// One NATS connection with its subscriptions. Its callbacks get it as
// their closure, so that those of a connection being replaced (ReloadTLS)
// are told apart from those of the current one, and it counts the
// callbacks still to come (the close, each subscription's end) so that it
// is destroyed only once no NATS thread will use it.
struct Backplane::Nats {
  Backplane* bp = nullptr;
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsSubscription* data_sub = nullptr;
  natsSubscription* presence_sub = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;

  // Notifies under the lock: the waiter may destroy this object as soon
  // as it sees the count reach 0.
  void Done() {
    std::lock_guard lock(mu);
    --pending;
    cv.notify_all();
  }
  // Unsubscribes, closes and waits (bounded) for the last callbacks; true
  // when the objects may be destroyed.
  bool CloseAndWait() {
    if (data_sub) natsSubscription_Unsubscribe(data_sub);
    if (presence_sub) natsSubscription_Unsubscribe(presence_sub);
    if (nc) natsConnection_Close(nc);
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kStopBound, [this] { return pending <= 0; });
  }
  ~Nats() {
    if (data_sub) natsSubscription_Destroy(data_sub);
    if (presence_sub) natsSubscription_Destroy(presence_sub);
    if (nc) natsConnection_Destroy(nc);
    if (opts) natsOptions_Destroy(opts);
  }
};

// The C entry points of the NATS client's callbacks; the closure is the
// connection's Nats.
struct NatsCallbacks {
  static Backplane::Nats& N(void* closure) { return *static_cast<Backplane::Nats*>(closure); }
  static void Data(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    std::shared_ptr<const void> storage(msg, [](const void* m) { natsMsg_Destroy(static_cast<natsMsg*>(const_cast<void*>(m))); });
    auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    auto len = static_cast<std::size_t>(std::max(0, natsMsg_GetDataLength(msg)));
    N(closure).bp->OnData({data, len}, std::move(storage));
  }
  static void Presence(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    auto len = static_cast<std::size_t>(std::max(0, natsMsg_GetDataLength(msg)));
    N(closure).bp->OnPresence({data, len});
    natsMsg_Destroy(msg);
  }
  static std::string Url(natsConnection* nc) {
    char buf[512] = {};
    if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) return {};
    return Redacted(buf);
  }
  static void Connected(natsConnection* nc, void* closure) { N(closure).bp->OnConnected(&N(closure), Url(nc), false); }
  static void Reconnected(natsConnection* nc, void* closure) { N(closure).bp->OnConnected(&N(closure), Url(nc), true); }
  static void Disconnected(natsConnection*, void* closure) { N(closure).bp->OnDisconnected(&N(closure)); }
  static void Closed(natsConnection*, void* closure) {
    N(closure).bp->OnClosed(&N(closure));
    N(closure).Done();
  }
  static void SubDone(void* closure) { N(closure).Done(); }
  static void AsyncError(natsConnection*, natsSubscription*, natsStatus s, void* closure) {
    if (s == NATS_SLOW_CONSUMER) N(closure).bp->OnSlowConsumer();
  }
  // 100 ms after the first round through the URLs, doubling to 2 s, plus
  // up to a quarter of that at random so that relays do not come back in
  // step.
  static int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
    int shift = std::clamp(attempts - 1, 0, 5);
    int64_t ms = std::min<int64_t>(2000, int64_t{100} << shift);
    thread_local std::minstd_rand rng{std::random_device{}()};
    return ms + static_cast<int64_t>(rng() % static_cast<std::uint32_t>(ms / 4 + 1));
  }
};

std::expected<std::unique_ptr<Backplane>, Error> Backplane::Create(BackplaneOptions options, BackplaneSink* sink) {
  if (options.urls.empty()) return std::unexpected(Error::New("backplane: no NATS server URL"));
  for (const auto& u : options.urls)
    if (u.empty()) return std::unexpected(Error::New("backplane: empty NATS server URL"));
  if (!ValidPrefix(options.prefix))
    return std::unexpected(Error::New(fmt::format("backplane: invalid subject prefix \"{}\"", options.prefix)));
  if (options.cert_file.empty() != options.key_file.empty())
    return std::unexpected(Error::New("backplane: a client certificate needs its key and a key its certificate"));
  if (!sink) throw std::invalid_argument("backplane: no sink");
  RelayId id = options.relay_id ? options.relay_id : RandomRelayId();
  return std::unique_ptr<Backplane>(new Backplane(std::move(options), sink, id));
}

Backplane::Backplane(BackplaneOptions options, BackplaneSink* sink, RelayId self)
    : options_(std::move(options)),
      sink_(sink),
      self_(self),
      presence_subject_(PresenceSubject(options_.prefix)),
      own_subject_(DataSubject(options_.prefix, self)),
      table_(self, options_.max_remote_keys) {
  (void)BackplaneMetrics();
}

Backplane::~Backplane() { Stop(); }

std::expected<std::unique_ptr<Backplane::Nats>, Error> Backplane::NewConnection() const {
  for (const auto* f : {&options_.creds_file, &options_.ca_file, &options_.cert_file, &options_.key_file})
    if (!f->empty())
      if (auto e = CheckReadable(f == &options_.creds_file ? "credentials file" : "TLS file", *f))
        return std::unexpected(e);
  auto n = std::make_unique<Nats>();
  n->bp = const_cast<Backplane*>(this);
  natsStatus s = natsOptions_Create(&n->opts);
  if (s != NATS_OK) return std::unexpected(NatsError("options", s));
  std::vector<const char*> servers;
  for (const auto& u : options_.urls) servers.push_back(u.c_str());
  auto* o = n->opts;
  void* closure = n.get();
  const std::string name = fmt::format("vorn relay {:016x}", self_);
  if ((s = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()))) != NATS_OK)
    return std::unexpected(NatsError("servers", s));
  if (natsOptions_SetName(o, name.c_str()) != NATS_OK || natsOptions_SetTimeout(o, 2000) != NATS_OK ||
      natsOptions_SetPingInterval(o, 1000) != NATS_OK || natsOptions_SetMaxPingsOut(o, 3) != NATS_OK ||
      natsOptions_SetAllowReconnect(o, true) != NATS_OK || natsOptions_SetMaxReconnect(o, -1) != NATS_OK ||
      natsOptions_SetCustomReconnectDelay(o, NatsCallbacks::ReconnectDelay, nullptr) != NATS_OK ||
      natsOptions_SetReconnectBufSize(o, 1024 * 1024) != NATS_OK ||
      natsOptions_SetRetryOnFailedConnect(o, true, NatsCallbacks::Connected, closure) != NATS_OK ||
      natsOptions_SetReconnectedCB(o, NatsCallbacks::Reconnected, closure) != NATS_OK ||
      natsOptions_SetDisconnectedCB(o, NatsCallbacks::Disconnected, closure) != NATS_OK ||
      natsOptions_SetClosedCB(o, NatsCallbacks::Closed, closure) != NATS_OK ||
      natsOptions_SetErrorHandler(o, NatsCallbacks::AsyncError, closure) != NATS_OK ||
      natsOptions_SetNoEcho(o, true) != NATS_OK ||
      natsOptions_SetIgnoreDiscoveredServers(o, options_.ignore_discovered_servers) != NATS_OK)
    return std::unexpected(NatsError("options", NATS_ERR));
  if (!options_.creds_file.empty())
    if ((s = natsOptions_SetUserCredentialsFromFiles(o, options_.creds_file.c_str(), nullptr)) != NATS_OK)
      return std::unexpected(NatsError("credentials file " + options_.creds_file, s));
  if (!options_.ca_file.empty() || !options_.cert_file.empty()) {
    if ((s = natsOptions_SetSecure(o, true)) != NATS_OK) return std::unexpected(NatsError("TLS", s));
    if (!options_.ca_file.empty())
      if ((s = natsOptions_LoadCATrustedCertificates(o, options_.ca_file.c_str())) != NATS_OK)
        return std::unexpected(NatsError("TLS CA " + options_.ca_file, s));
    if (!options_.cert_file.empty())
      if ((s = natsOptions_LoadCertificatesChain(o, options_.cert_file.c_str(), options_.key_file.c_str())) != NATS_OK)
        return std::unexpected(NatsError("TLS certificate " + options_.cert_file, s));
  }
  return n;
}

Error Backplane::Open(Nats& n) {
  {
    std::lock_guard lock(n.mu);
    n.pending = 1;  // the connection's close
  }
  natsStatus s = natsConnection_Connect(&n.nc, n.opts);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    std::lock_guard lock(n.mu);
    n.pending = 0;
    return NatsError("connect", s);
  }
  current_.store(&n, std::memory_order_release);
  for (auto [sub, subject, cb] : {std::tuple{&n.data_sub, &own_subject_, &NatsCallbacks::Data},
                                  std::tuple{&n.presence_sub, &presence_subject_, &NatsCallbacks::Presence}}) {
    s = natsConnection_Subscribe(sub, n.nc, subject->c_str(), cb, &n);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(*sub, kPendingMsgs, kPendingBytes);
    if (s == NATS_OK) {
      std::lock_guard lock(n.mu);
      ++n.pending;
      s = natsSubscription_SetOnCompleteCB(*sub, NatsCallbacks::SubDone, &n);
      if (s != NATS_OK) --n.pending;
    }
    if (s != NATS_OK) return NatsError("subscribe " + *subject, s);
  }
  // Connected at once: the client calls no connected callback then.
  if (natsConnection_Status(n.nc) == NATS_CONN_STATUS_CONNECTED) OnConnected(&n, NatsCallbacks::Url(n.nc), false);
  return {};
}

void Backplane::Retire(std::unique_ptr<Nats> n) {
  if (!n) return;
  if (current_.load(std::memory_order_acquire) == n.get()) current_.store(nullptr, std::memory_order_release);
  if (!n->CloseAndWait()) {
    log::Print("backplane: the NATS client did not finish in time; its threads are left");
    (void)n.release();  // a NATS thread may still use it
  }
}

Error Backplane::Start() {
  {
    std::lock_guard lock(state_mu_);
    if (started_) return Error::New("backplane: started twice");
    started_ = true;
  }
  auto n = NewConnection();
  if (!n) return n.error();
  nats_ = std::move(*n);
  if (Error e = Open(*nats_)) {
    Retire(std::move(nats_));
    return e;
  }
  last_tick_ = Clock::now();
  thread_ = std::thread([this] { Run(); });
  return {};
}

void Backplane::Stop() {
  {
    std::lock_guard lock(state_mu_);
    if (!started_ || stopped_) {
      stopped_ = true;
      return;
    }
    stopped_ = true;
  }
  {
    std::lock_guard lock(mu_);
    stopping_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Retire(std::move(nats_));
  {
    std::lock_guard lock(mu_);
    reload_.reset();
  }
  if (up_.exchange(false)) BackplaneMetrics().up.Set(0);
}

bool Backplane::WaitConnected(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [this] { return ever_connected(); });
}

Stamp Backplane::NewStamp() {
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t last = last_stamp_.load(std::memory_order_relaxed);
  std::uint64_t t;
  do {
    t = std::max(now, last + 1);
  } while (!last_stamp_.compare_exchange_weak(last, t, std::memory_order_relaxed));
  return Stamp{t, self_};
}

void Backplane::AppendUpdateLocked(Op op, const PeerKey& key, std::uint64_t time_ns) {
  if (pending_presence_bytes_ + kPresenceRecord > options_.presence_buffer_bytes) {
    BackplaneMetrics().claims_buffer_full.Inc();
    return;
  }
  if (pending_presence_.empty() || pending_presence_.back().size() + kPresenceRecord > kPresenceMessageBytes)
    pending_presence_.emplace_back(Kind::kPresence, self_);
  pending_presence_.back().AddUpdate(op, key, time_ns);
  pending_presence_bytes_ += kPresenceRecord;
}

bool Backplane::Claim(const PeerKey& key, Stamp stamp) {
  {
    std::lock_guard lock(presence_mu_);
    if (table_.ClaimLocal(key, stamp) == KeyTable::Local::kSuperseded) return false;
    AppendUpdateLocked(Op::kClaim, key, stamp.time_ns);
  }
  Wake();
  return true;
}

void Backplane::Release(const PeerKey& key, Stamp stamp) {
  {
    std::lock_guard lock(presence_mu_);
    if (!table_.ReleaseLocal(key, stamp)) return;
    AppendUpdateLocked(Op::kRelease, key, stamp.time_ns);
  }
  Wake();
}

std::size_t Backplane::relay_count() const {
  std::lock_guard lock(relays_mu_);
  return relays_.size();
}

Error Backplane::ReloadTLS() {
  // The NATS client keeps the TLS context a connection was made with for
  // the connection's whole life, reconnections included: new files take a
  // new connection, made (by the publisher thread) once the current one is
  // down, so that a working connection is never cut for a reload.
  auto n = NewConnection();
  if (!n) return n.error();
  {
    std::lock_guard lock(mu_);
    reload_ = std::move(*n);
    wake_ = true;
  }
  cv_.notify_one();
  return {};
}

void Backplane::Publish(RelayId to, std::vector<std::uint8_t> batch, std::uint32_t packets) {
  const auto& m = BackplaneMetrics();
  if (!up()) {
    m.drop_backplane_down.Add(packets);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (queued_bytes_ + batch.size() > options_.publish_buffer_bytes) {
      m.drop_publish_buffer_full.Add(packets);
      return;
    }
    queued_bytes_ += batch.size();
    queue_.push_back(OutItem{to, std::move(batch), packets});
  }
  cv_.notify_one();
}

void Backplane::Wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_one();
}

void Backplane::Heard(RelayId relay, bool* unknown) {
  auto now = Clock::now();
  std::lock_guard lock(relays_mu_);
  auto [it, inserted] = relays_.try_emplace(relay, now);
  if (!inserted) it->second = now;
  *unknown = inserted;
}

void Backplane::OnData(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> storage) {
  const auto& m = BackplaneMetrics();
  auto msg = Decode(bytes);
  if (!msg || msg->kind != Kind::kBatch || msg->relay == self_) {
    m.drop_malformed.Inc();
    return;
  }
  m.packets_in.Add(msg->frames.size());
  m.bytes_in.Add(bytes.size());
  // A frame for a key no local claim holds: the sender's table still
  // names this relay (a release it missed). Say so, once per key of the
  // batch, so that it and every other relay drop that entry.
  std::vector<PeerKey> not_here;
  for (const auto& f : msg->frames)
    if (!table_.HeldHere(f.to) && std::find(not_here.begin(), not_here.end(), f.to) == not_here.end())
      not_here.push_back(f.to);
  if (!not_here.empty()) {
    const std::uint64_t now = NewStamp().time_ns;
    {
      std::lock_guard lock(presence_mu_);
      // Checked again under the lock: a claim made meanwhile is published
      // after this disclaim, and wins it.
      for (const auto& key : not_here)
        if (!table_.HeldHere(key)) AppendUpdateLocked(Op::kDisclaim, key, now);
    }
    Wake();
  }
  auto batch = std::make_shared<InBatch>();
  batch->from_relay = msg->relay;
  batch->frames = std::move(msg->frames);
  batch->storage = std::move(storage);
  sink_->Deliver(std::move(batch));
}

void Backplane::OnPresence(std::span<const std::uint8_t> bytes) {
  auto msg = Decode(bytes);
  if (!msg || msg->kind == Kind::kBatch || msg->relay == self_) {
    BackplaneMetrics().drop_malformed.Inc();
    return;
  }
  bool unknown = false;
  Heard(msg->relay, &unknown);
  bool wake = false;
  std::vector<std::pair<PeerKey, Stamp>> taken;
  if (msg->kind == Kind::kPresence) {
    std::lock_guard lock(presence_mu_);
    for (const auto& u : msg->updates) {
      Stamp stamp{u.time_ns, msg->relay};
      if (u.op == Op::kRelease) {
        table_.ReleaseRemote(u.key, stamp);
        continue;
      }
      if (u.op == Op::kDisclaim) {
        table_.DisclaimRemote(u.key, msg->relay, u.time_ns);
        continue;
      }
      auto r = table_.ClaimRemote(u.key, stamp);
      switch (r.what) {
        case KeyTable::Remote::kFull:
          BackplaneMetrics().claims_table_full.Inc();
          break;
        case KeyTable::Remote::kLocalNewer:
          AppendUpdateLocked(Op::kClaim, u.key, r.local.time_ns);
          wake = true;
          break;
        case KeyTable::Remote::kTakenOver:
          taken.emplace_back(u.key, r.local);
          break;
        default:
          break;
      }
    }
  }
  if (unknown || msg->kind == Kind::kSyncRequest) {
    std::lock_guard lock(mu_);
    // A relay not known yet may hold keys this relay missed: ask everyone
    // (it included) for all claims. A sync request asks for ours.
    if (unknown) send_sync_ = true;
    if (msg->kind == Kind::kSyncRequest) announce_all_ = true;
    wake = true;
  }
  if (wake) Wake();
  for (const auto& [key, stamp] : taken) sink_->TakenOver(key, stamp);
}

void Backplane::OnConnected(Nats* n, const std::string& url, bool reconnect) {
  if (current_.load(std::memory_order_acquire) != n) return;
  // Logged before anyone waiting for the connection is woken.
  log::Printf("backplane: {} to {}", reconnect ? "reconnected" : "connected", url);
  {
    std::lock_guard lock(mu_);
    connected_url_ = url;
    announce_all_ = true;
    send_sync_ = true;
    wake_ = true;
    up_.store(true, std::memory_order_release);
    ever_up_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  BackplaneMetrics().up.Set(1);
}

void Backplane::OnDisconnected(Nats* n) {
  if (current_.load(std::memory_order_acquire) != n) return;
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (!up_.exchange(false)) return;  // never connected: nothing to report
    url = connected_url_;
  }
  BackplaneMetrics().up.Set(0);
  log::Printf("backplane: disconnected from {}", url);
}

void Backplane::OnClosed(Nats* n) {
  if (current_.load(std::memory_order_acquire) != n) return;
  if (up_.exchange(false)) BackplaneMetrics().up.Set(0);
  log::Print("backplane: connection closed");
}

void Backplane::OnSlowConsumer() { BackplaneMetrics().drop_slow_consumer.Inc(); }

std::vector<std::vector<std::uint8_t>> Backplane::TakePresence(bool all, bool slice) {
  std::vector<std::vector<std::uint8_t>> out;
  std::lock_guard lock(presence_mu_);
  for (auto& w : pending_presence_)
    if (w.records()) out.push_back(w.Take());
  pending_presence_.clear();
  pending_presence_bytes_ = 0;
  if (!all && !slice) return out;
  // Taken under presence_mu_, so no update made after it is published
  // before it.
  Writer w(Kind::kPresence, self_);
  auto add = [&](const std::vector<std::pair<PeerKey, Stamp>>& claims) {
    for (const auto& [key, stamp] : claims) {
      w.AddUpdate(Op::kClaim, key, stamp.time_ns);
      if (w.size() + kPresenceRecord > kPresenceMessageBytes) out.push_back(w.Take());
    }
  };
  if (all) {
    std::optional<PeerKey> after;
    for (;;) {
      auto part = table_.LocalSlice(after, 4096);
      add(part);
      if (part.size() < 4096) break;
      after = part.back().first;
    }
  } else {
    auto part = table_.LocalSlice(reannounce_cursor_, options_.reannounce_batch);
    add(part);
    reannounce_cursor_ = part.size() < options_.reannounce_batch || part.empty()
                             ? std::nullopt
                             : std::optional<PeerKey>(part.back().first);
  }
  if (w.records()) out.push_back(w.Take());
  return out;
}

bool Backplane::PublishRaw(const std::string& subject, std::span<const std::uint8_t> bytes) {
  if (!nats_ || !nats_->nc) return false;
  return natsConnection_Publish(nats_->nc, subject.c_str(), bytes.data(), static_cast<int>(bytes.size())) == NATS_OK;
}

const std::string& Backplane::SubjectOf(RelayId relay) {
  auto it = subjects_.find(relay);
  if (it != subjects_.end()) return it->second;
  if (subjects_.size() >= 4096) subjects_.clear();
  return subjects_.emplace(relay, DataSubject(options_.prefix, relay)).first->second;
}

void Backplane::Run() {
  const auto& m = BackplaneMetrics();
  auto next_tick = Clock::now() + options_.heartbeat_interval;
  for (;;) {
    std::deque<OutItem> items;
    bool announce = false, sync = false, presence = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next_tick, [this] {
        return stopping_.load(std::memory_order_acquire) || wake_ || !queue_.empty() ||
               (up() && (announce_all_ || send_sync_));
      });
      if (stopping_.load(std::memory_order_acquire)) return;
      items.swap(queue_);
      queued_bytes_ = 0;
      presence = wake_;
      wake_ = false;
      if (up()) {
        announce = std::exchange(announce_all_, false);
        sync = std::exchange(send_sync_, false);
      }
    }
    if (!up()) SwapIfReloaded();
    auto now = Clock::now();
    const bool tick = now >= next_tick;
    if (up() && (presence || announce || tick)) {
      // Presence first: a claim goes out before packets that follow it.
      for (const auto& msg : TakePresence(announce, tick && !announce)) PublishRaw(presence_subject_, msg);
      if (sync) PublishRaw(presence_subject_, Encode(Kind::kSyncRequest, self_));
    }
    for (auto& item : items) {
      if (up() && PublishRaw(SubjectOf(item.to), item.bytes)) {
        m.packets_out.Add(item.packets);
        m.bytes_out.Add(item.bytes.size());
      } else {
        m.drop_backplane_down.Add(item.packets);
      }
    }
    if (tick) {
      Tick(now);
      next_tick = now + options_.heartbeat_interval;
    }
  }
}

void Backplane::SwapIfReloaded() {
  std::unique_ptr<Nats> next;
  {
    std::lock_guard lock(mu_);
    next = std::move(reload_);
  }
  if (!next) return;
  Retire(std::move(nats_));
  nats_ = std::move(next);
  if (Error e = Open(*nats_)) {
    log::Printf("backplane: new TLS settings: {}", e.message());
    Retire(std::move(nats_));
    return;
  }
  log::Print("backplane: connecting with the reloaded TLS settings");
}

void Backplane::Tick(Clock::time_point now) {
  const auto& m = BackplaneMetrics();
  // While NATS is down nobody can be heard: the others are not forgotten
  // for a silence that is ours.
  if (!up()) {
    was_down_ = true;
    last_tick_ = now;
    return;
  }
  PublishRaw(presence_subject_, Encode(Kind::kHeartbeat, self_));
  // A pass that comes far too late means this process was frozen (or
  // starved), and after an outage the others could not be heard either:
  // the silence was ours, not the other relays'. Count everyone as heard
  // now and ask for a sync rather than forget them all.
  const bool frozen = now - last_tick_ > options_.forget_after || std::exchange(was_down_, false);
  last_tick_ = now;
  std::vector<RelayId> gone;
  {
    std::lock_guard lock(relays_mu_);
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (frozen) {
        it->second = now;
      } else if (now - it->second > options_.forget_after) {
        gone.push_back(it->first);
        it = relays_.erase(it);
        continue;
      }
      ++it;
    }
    m.relays.Set(static_cast<double>(relays_.size()));
  }
  if (frozen) {
    std::lock_guard lock(mu_);
    announce_all_ = send_sync_ = true;
  }
  for (RelayId r : gone) {
    std::size_t n = table_.ForgetRelay(r);
    log::Printf("backplane: relay {:016x} not heard for {} ms, forgot its {} keys", r,
                options_.forget_after.count(), n);
  }
  m.remote_keys.Set(static_cast<double>(table_.remote_count()));
}

void OutBatcher::Append(RelayId relay, const PeerKey& from, const PeerKey& to, std::span<const std::uint8_t> data) {
  auto it = std::find_if(open_.begin(), open_.end(), [relay](const Open& o) { return o.relay == relay; });
  if (it == open_.end()) {
    open_.push_back(Open{relay, Writer(Kind::kBatch, bp_.relay_id())});
    it = open_.end() - 1;
  }
  it->writer.AddFrame(from, to, data);
  if (it->writer.size() >= bp_.batch_bytes()) {
    auto packets = static_cast<std::uint32_t>(it->writer.records());
    bp_.Publish(relay, it->writer.Take(), packets);
  }
}

void OutBatcher::Flush() {
  for (auto& o : open_) {
    if (o.writer.records() == 0) continue;
    auto packets = static_cast<std::uint32_t>(o.writer.records());
    bp_.Publish(o.relay, o.writer.Take(), packets);
  }
}

}  // namespace vorn::backplane
