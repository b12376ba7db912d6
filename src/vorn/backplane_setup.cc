#include "vorn/backplane_setup.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <utility>

#include "asio/task.h"
#include "common/file.h"
#include "common/log.h"
#include "metrics/registry.h"
#include "relay/relay_metrics.h"
#include "backplane/backplane_metrics.h"

namespace vorn::app {
namespace {

// A credentials or PEM file is small; this only bounds a wrong path (a
// device, a huge file) while checking that it can be read.
constexpr std::size_t kMaxNatsFile = 1 << 20;

// One batcher per thread that routes (each event loop): frames it holds go
// out at the routing context's flush, or when a batch is full.
struct ThreadBatcher {
  backplane::Backplane* bp = nullptr;
  std::unique_ptr<backplane::OutBatcher> batcher;
};
thread_local ThreadBatcher t_batcher;

backplane::OutBatcher& BatcherFor(backplane::Backplane& bp) {
  if (t_batcher.bp != &bp || !t_batcher.batcher) {
    t_batcher.batcher = std::make_unique<backplane::OutBatcher>(bp);
    t_batcher.bp = &bp;
  }
  return *t_batcher.batcher;
}

}  // namespace

metrics::Gauge& BackplaneConfiguredGauge() {
  static metrics::Gauge& g = metrics::MustNewGauge(
      {.name = "qel_vorn_backplane_configured",
       .help = "1 when the relay runs with a backplane (--nats), 0 when it runs alone."});
  return g;
}

BackplaneFlags DefineBackplaneFlags(FlagSet& flags) {
  BackplaneFlags f;
  f.urls = flags.String("nats", Env("VORN_NATS"),
                        "comma-separated NATS server URLs (nats://host:port or tls://host:port, user:password@ "
                        "allowed) of the backplane that the relays of one region share their keys over; empty, the "
                        "default, runs this relay alone; env VORN_NATS",
                        /*hide_default=*/true);
  f.creds = flags.String("nats-creds", Env("VORN_NATS_CREDS"),
                         "NATS credentials file (user JWT and NKey seed) for the backplane; env VORN_NATS_CREDS");
  f.ca = flags.String("nats-ca", Env("VORN_NATS_CA"),
                      "CA certificate PEM to verify the NATS servers with (turns TLS to NATS on); reloaded with the "
                      "relay's certificate; env VORN_NATS_CA");
  f.cert = flags.String("nats-cert", Env("VORN_NATS_CERT"),
                        "client certificate PEM presented to NATS (mutual TLS; with --nats-key); reloaded with the "
                        "relay's certificate; env VORN_NATS_CERT");
  f.key = flags.String("nats-key", Env("VORN_NATS_KEY"),
                       "private key PEM of --nats-cert; env VORN_NATS_KEY");
  std::string prefix = Env("VORN_NATS_PREFIX");
  f.prefix = flags.String("nats-prefix", prefix.empty() ? "vorn" : prefix,
                          "NATS subject prefix of the backplane, so several regions or fleets can share one NATS; env "
                          "VORN_NATS_PREFIX");
  return f;
}

std::expected<backplane::BackplaneOptions, Error> BackplaneOptionsFrom(const BackplaneFlags& f) {
  backplane::BackplaneOptions o;
  for (const auto& [name, path] : {std::pair<const char*, const std::string*>{"--nats-creds", f.creds},
                                   {"--nats-ca", f.ca},
                                   {"--nats-cert", f.cert},
                                   {"--nats-key", f.key}}) {
    if (path->empty()) continue;
    if (auto read = ReadWholeFile(*path, kMaxNatsFile); !read) return std::unexpected(Error::Wrap(name, read.error()));
  }
  if (f.cert->empty() != f.key->empty()) {
    return std::unexpected(Error::New("--nats-cert and --nats-key must both be set or both empty"));
  }
  std::string_view rest = *f.urls;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view url = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
    while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
    if (!url.empty()) o.urls.emplace_back(url);
  }
  o.creds_file = *f.creds;
  o.ca_file = *f.ca;
  o.cert_file = *f.cert;
  o.key_file = *f.key;
  o.prefix = *f.prefix;
  return o;
}

void RegionRoutes::Claimed(const protocol::PeerKey& key, const std::shared_ptr<relay::Client>& client) {
  // The stamp is drawn and the claim made under the lock, so that of two
  // local registrations of one key the later one has the newer stamp and
  // is announced last.
  bool lost;
  {
    std::lock_guard lock(mu_);
    // Replaced meanwhile by a newer local registration, which claims too.
    if (router_.Find(key) != client) return;
    const backplane::Stamp stamp = bp_->NewStamp();
    held_[key] = Held{stamp, client};
    lost = !bp_->Claim(key, stamp);
    if (lost) held_.erase(key);
  }
  // A newer registration elsewhere already holds the key (clocks apart by
  // more than the time between the two): this one ends.
  if (lost && client->ClaimEnd()) {
    relay::Metrics().clients_replaced.Inc();
    client->Close();
  }
}

void RegionRoutes::Released(const protocol::PeerKey& key, const std::shared_ptr<relay::Client>& client) {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it == held_.end() || it->second.client.lock() != client) return;
  const backplane::Stamp stamp = it->second.stamp;
  held_.erase(it);
  bp_->Release(key, stamp);
}

bool RegionRoutes::Forward(std::span<const std::uint8_t> payload, const protocol::PeerKey& from, void*) {
  protocol::PeerKey to;
  std::memcpy(to.data(), payload.data(), protocol::kKeyLen);
  auto relay = bp_->Lookup(to);
  if (!relay) return false;
  BatcherFor(*bp_).Append(*relay, from, to, payload.subspan(protocol::kKeyLen));
  return true;
}

void RegionRoutes::FlushRemote(void*) {
  if (t_batcher.bp == bp_ && t_batcher.batcher) t_batcher.batcher->Flush();
}

void RegionRoutes::Deliver(std::shared_ptr<const backplane::InBatch> batch) {
  if (held_batches_.fetch_add(1, std::memory_order_acq_rel) >= kMaxHeldBatches) {
    held_batches_.fetch_sub(1, std::memory_order_acq_rel);
    backplane::BackplaneMetrics().drop_slow_consumer.Add(batch->frames.size());
    return;
  }
  // The batches of one sending relay are delivered one after the other by
  // one task, so that frames keep their order per sender and receiver, and
  // that task waits for room where a receiver's queue is full (the same
  // backpressure as for a local sender; it holds later batches back).
  std::shared_ptr<Inbound> in;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = inbound_[batch->from_relay];
    if (!slot) slot = std::make_shared<Inbound>();
    in = slot;
    in->queue.push_back(std::move(batch));
    start = !std::exchange(in->running, true);
  }
  if (!start) return;
  auto ex = pool_.context(static_cast<std::size_t>(in->queue.front()->from_relay % pool_.size())).get_executor();
  // A task that dies gives up what its relay sent meanwhile, and the next
  // batch starts a new one.
  StartTask(ex, "backplane delivery", DeliverAll(in, ex), [this, in](const Error&) {
    std::lock_guard lock(mu_);
    held_batches_.fetch_sub(in->queue.size(), std::memory_order_acq_rel);
    in->queue.clear();
    in->running = false;
  });
}

awaitable<void> RegionRoutes::DeliverAll(std::shared_ptr<Inbound> in, asio::any_io_executor ex) {
  relay::RouteBatch batch;
  std::shared_ptr<const backplane::InBatch> b;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (in->queue.empty()) {
        in->running = false;
        if (auto it = inbound_.find(b ? b->from_relay : 0); it != inbound_.end() && it->second == in) inbound_.erase(it);
        co_return;
      }
      b = std::move(in->queue.front());
      in->queue.pop_front();
    }
    for (const auto& f : b->frames) {
      if (router_.DeliverFromRemote(f.to, f.from, f.data, batch) == relay::Router::Routed::kWaitForRoom)
        co_await router_.DeliverFromRemoteWaiting(f.to, f.from, f.data, batch, ex);
    }
    batch.EndBatch();
    held_batches_.fetch_sub(1, std::memory_order_acq_rel);
    // Other work of the loop runs between two batches.
    co_await asio::post(ex, asio::use_awaitable);
  }
}

void RegionRoutes::TakenOver(const protocol::PeerKey& key, backplane::Stamp local) {
  std::shared_ptr<relay::Client> client;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end() || it->second.stamp != local) return;
    client = it->second.client.lock();
    held_.erase(it);
  }
  // The newest registration of the key is on another relay: this one ends,
  // as a local takeover ends the older client.
  if (client && client->ClaimEnd()) {
    relay::Metrics().clients_replaced.Inc();
    client->Close();
  }
}

ReloadTarget BackplaneReload(backplane::Backplane& bp, const backplane::BackplaneOptions& options) {
  // What the files held at the last load, for the interval check: a
  // renewed certificate (cert-manager rewrites the files in place, no
  // SIGHUP) is found by its contents.
  struct Seen {
    std::vector<std::string> paths;
    std::mutex mu;
    std::vector<std::string> contents;
    std::vector<std::string> Read() const {
      std::vector<std::string> out;
      for (const auto& p : paths) {
        auto r = ReadWholeFile(p, kMaxNatsFile);
        out.push_back(r ? std::move(*r) : std::string());
      }
      return out;
    }
  };
  auto seen = std::make_shared<Seen>();
  for (const std::string* p : {&options.ca_file, &options.cert_file, &options.key_file})
    if (!p->empty()) seen->paths.push_back(*p);
  seen->contents = seen->Read();
  ReloadTarget t;
  t.reload = [&bp, seen] {
    auto now = seen->Read();
    if (Error e = bp.ReloadTLS()) {
      log::Printf("vorn: backplane TLS reload failed: {}", e.message());
      return;
    }
    log::Print("vorn: backplane TLS files reloaded (used from the next connection to NATS)");
    std::lock_guard lock(seen->mu);
    seen->contents = std::move(now);
  };
  t.failed = [](const Error& e) { log::Printf("vorn: backplane TLS reload failed: {}", e.message()); };
  t.changed = [seen] {
    auto now = seen->Read();
    std::lock_guard lock(seen->mu);
    return now != seen->contents;
  };
  return t;
}

}  // namespace vorn::app
