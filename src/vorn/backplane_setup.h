// The program's side of the backplane: its settings ("nats", "nats-creds",
// "nats-ca", "nats-cert", "nats-key", "nats-prefix", each with its VORN_*
// variable), and RegionRoutes, which joins the relay's router to the
// Backplane: the router's remote side (keys other relays of the region
// hold) and the Backplane's sink (batches for this relay's clients, keys
// taken over by newer registrations elsewhere).
//
// Without "nats" nothing here runs: a relay alone needs no NATS.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "asio/asio.h"
#include "asio/io_pool.h"
#include "backplane/backplane.h"
#include "common/error.h"
#include "metrics/registry.h"
#include "relay/router.h"
#include "vorn/flags.h"
#include "vorn/reload.h"

namespace vorn::app {

// How long /readyz waits at start-up for the first connection to NATS;
// then the relay is ready without it, with a warning.
inline constexpr std::chrono::seconds kBackplaneReadyWait{10};

struct BackplaneFlags {
  std::string* urls;    // comma-separated; empty: no backplane
  std::string* creds;
  std::string* ca;
  std::string* cert;
  std::string* key;
  std::string* prefix;
};
// Defines the flags, reading their variables now.
BackplaneFlags DefineBackplaneFlags(FlagSet& flags);
// After parsing: the options the flags give, or the first error: a file
// that cannot be read ("--nats-creds: open FILE: ..."), a certificate
// without its key, a bad prefix. Reads the files once to check them.
[[nodiscard]] std::expected<backplane::BackplaneOptions, Error> BackplaneOptionsFrom(const BackplaneFlags& f);

// Joins `router` to a Backplane. Made once, before the relay serves; lives
// for the rest of the process. Thread-safety: the RemoteRoutes methods are
// called from every event loop at once, the BackplaneSink methods from NATS
// threads; all of them are safe to call concurrently and never wait.
class RegionRoutes final : public relay::RemoteRoutes, public backplane::BackplaneSink {
 public:
  // Batches from other relays held for delivery (posted to a loop and not
  // yet delivered) at most; more are dropped and counted as slow_consumer.
  static constexpr std::size_t kMaxHeldBatches = 1024;

  RegionRoutes(relay::Router& router, IoPool& pool) : router_(router), pool_(pool) {}
  // The Backplane whose sink this is (made with this as its sink); set once
  // before Start and before the router is given this as its remote side.
  void SetBackplane(backplane::Backplane* bp) { bp_ = bp; }

  // relay::RemoteRoutes
  void Claimed(const protocol::PeerKey& key, const std::shared_ptr<relay::Client>& client) override;
  void Released(const protocol::PeerKey& key, const std::shared_ptr<relay::Client>& client) override;
  bool Forward(std::span<const std::uint8_t> payload, const protocol::PeerKey& from, void* flush_token) override;
  void FlushRemote(void* flush_token) override;

  // backplane::BackplaneSink
  void Deliver(std::shared_ptr<const backplane::InBatch> batch) override;
  void TakenOver(const protocol::PeerKey& key, backplane::Stamp local) override;

 private:
  // The batches of one sending relay waiting for delivery, and whether its
  // delivery task runs. mu_.
  struct Inbound {
    std::deque<std::shared_ptr<const backplane::InBatch>> queue;
    bool running = false;
  };
  awaitable<void> DeliverAll(std::shared_ptr<Inbound> in, asio::any_io_executor ex);

  struct Held {
    backplane::Stamp stamp;
    std::weak_ptr<relay::Client> client;
  };
  relay::Router& router_;
  IoPool& pool_;
  backplane::Backplane* bp_ = nullptr;
  // The stamp of each local registration, for its release and takeover.
  std::mutex mu_;
  std::unordered_map<protocol::PeerKey, Held, relay::PeerKeyHash> held_;
  std::unordered_map<backplane::RelayId, std::shared_ptr<Inbound>> inbound_;
  std::atomic<std::size_t> held_batches_{0};
};

// qel_vorn_backplane_configured: 1 with --nats. Declared by the first call.
metrics::Gauge& BackplaneConfiguredGauge();

// The backplane's TLS files, read again with the relay's certificate: on
// SIGHUP, and when the interval check finds their contents changed.
ReloadTarget BackplaneReload(backplane::Backplane& bp, const backplane::BackplaneOptions& options);

}  // namespace vorn::app
