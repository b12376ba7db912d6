#include "vorn/run.h"

#include <condition_variable>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "asio/io_pool.h"
#include "asio/net.h"
#include "asio/task.h"
#include "common/format.h"
#include "common/log.h"
#include "common/shutdown.h"
#include "common/version.h"
#include "metrics/collectors.h"
#include "protocol/frame.h"
#include "protocol/popkey.h"
#include "relay/accept.h"
#include "relay/relay_metrics.h"
#include "relay/transport/tls.h"
#include "stun/metrics.h"
#include "stun/responder.h"
#include "vorn/admission_setup.h"
#include "vorn/backplane_setup.h"
#include "backplane/backplane_metrics.h"
#include "vorn/drain.h"
#include "vorn/event_loops.h"
#include "vorn/health.h"
#include "vorn/reload.h"
#include "vorn/serve_metrics.h"
#include "vorn/tls_setup.h"

namespace vorn::app {

namespace {

// What the main task waits for: the accept task's one report, or the
// shutdown context's cancellation.
class Waiter {
 public:
  void Report(Error e) {
    std::lock_guard lock(mu_);
    if (!report_) report_ = std::move(e);
    cv_.notify_all();
  }
  void Cancelled() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // With a drain period: the first stop signal asks for the drain, the
  // second ends it.
  void StopSignal() {
    std::lock_guard lock(mu_);
    if (drain_asked_) drain_cut_ = true;
    drain_asked_ = true;
    cv_.notify_all();
  }
  // Returns the report if it came first, nothing if the cancellation (or
  // a drain request) did.
  std::optional<Error> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return report_.has_value() || cancelled_ || drain_asked_; });
    if (cancelled_ || drain_asked_) return std::nullopt;
    return report_;
  }
  // Waits until `deadline`; true when a second stop signal came first.
  bool WaitDrainCut(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return drain_cut_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> report_;
  bool cancelled_ = false;
  bool drain_asked_ = false;
  bool drain_cut_ = false;
};

// The process-wide shutdown context, cancelled by the first SIGINT or
// SIGTERM; Stop() also ends the capture of both signals so that they have
// their default effect again. With a drain (`drain` set), the signals go to
// it instead (Waiter::StopSignal) and the context is cancelled by Stop()
// once the drain is over.
class SignalShutdown {
 public:
  SignalShutdown(asio::io_context& ctx, ShutdownContext& shutdown, Waiter* drain = nullptr)
      : ctx_(ctx), shutdown_(shutdown), signals_(ctx, SIGINT, SIGTERM), drain_(drain) {
    Arm();
  }
  void Stop() {
    shutdown_.Cancel();
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(ctx_, [this, &done] {
      boost::system::error_code ec;
      signals_.clear(ec);
      signals_.cancel(ec);
      done.set_value();
    });
    f.wait();
  }

 private:
  asio::io_context& ctx_;
  ShutdownContext& shutdown_;
  asio::signal_set signals_;
  Waiter* drain_;

  void Arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (drain_ == nullptr) {
        shutdown_.Cancel();
        return;
      }
      drain_->StopSignal();
      Arm();
    });
  }
};

// Start-up warnings for PoP settings that do less than they seem to: enforce
// mode without a key, and a VORN_POP_ENFORCE that reads as "yes" but is not
// the "1" that turns enforce mode on.
void WarnPoPSettings(const FlagSet& flags, bool has_key, bool enforce) {
  if (enforce && !has_key) {
    log::Print(
        "vorn: warning: --pop-enforce without --pop-key enforces nothing: no client is asked for a proof, and any "
        "client can register under any key (taking it over from the client registered under it)");
  }
  const std::string env = Env("VORN_POP_ENFORCE");
  bool value = false;
  const bool deliberate_false = ParseBool(env, &value) && !value;
  if (flags.WasSet("pop-enforce") || env.empty() || env == "1" || deliberate_false) return;
  if (has_key) {
    log::Printf(
        "vorn: warning: VORN_POP_ENFORCE is {}, not \"1\": grace mode, so proofs are checked and counted but a "
        "client without a valid proof is still admitted",
        Quote(env));
  } else {
    log::Printf(
        "vorn: warning: VORN_POP_ENFORCE is {}, not \"1\", and without --pop-key it would have no effect: no "
        "client is asked for a proof",
        Quote(env));
  }
}

}  // namespace

// The URLs of --nats for the log: passwords replaced by "***".
static std::string RedactUrls(const std::string& urls) {
  std::string out;
  std::size_t at = 0;
  while (at <= urls.size()) {
    std::size_t comma = urls.find(',', at);
    std::string url = urls.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    std::size_t scheme = url.find("://");
    std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t atsign = url.find('@', host);
    if (atsign != std::string::npos) {
      std::size_t colon = url.find(':', host);
      if (colon != std::string::npos && colon < atsign) url.replace(colon + 1, atsign - colon - 1, "***");
    }
    if (!out.empty()) out += ',';
    out += url;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

void DeclareMetrics() {
  (void)relay::Metrics();
  (void)stun::Metrics();
  (void)relay::Admission::Metrics();
  DeclareDrainMetrics();
  DeclareEventLoopsMetric();
  (void)backplane::BackplaneMetrics();
  (void)BackplaneConfiguredGauge();
}

TLSFlags RegisterTLSFlags(FlagSet& flags) {
  TLSFlags t;
  t.cert = flags.String("tls-cert", Env("VORN_TLS_CERT"),
                        "path to TLS certificate PEM (enables TLS when set together with --tls-key); env VORN_TLS_CERT");
  t.key = flags.String("tls-key", Env("VORN_TLS_KEY"), "path to TLS private key PEM (paired with --tls-cert); env VORN_TLS_KEY");
  std::chrono::nanoseconds interval{0};
  if (std::string env = Env("VORN_TLS_RELOAD_INTERVAL"); !env.empty()) {
    if (auto d = ParseDuration(env)) {
      interval = *d;
    } else {
      t.reload_interval_env_error = "VORN_TLS_RELOAD_INTERVAL: invalid duration " + Quote(env);
    }
  }
  t.reload_interval = flags.Duration(
      "tls-reload-interval", interval,
      "check the TLS certificate and key files this often and reload them when they changed (e.g. 1m; 0 disables; "
      "SIGHUP reloads either way); env VORN_TLS_RELOAD_INTERVAL");
  return t;
}

std::expected<std::unique_ptr<relay::Server>, Error> BuildServer(const std::string& pop_key,
                                                                  const std::string& region_id, bool enforce) {
  std::unique_ptr<relay::Server> server;
  if (!pop_key.empty()) {
    auto key = protocol::ParsePoPKey(pop_key);
    if (!key) return std::unexpected(Error::Wrap("--pop-key", key.error()));
    auto s = relay::Server::NewServerWithPoP(enforce, *key);
    if (!s) return std::unexpected(s.error());
    server = std::move(*s);
  } else {
    server = relay::Server::NewServer();
  }
  // REGISTER_ACK carries the region id as its whole payload.
  if (region_id.size() > protocol::kMaxPayload) {
    return std::unexpected(Error::New(fmt::format(
        "--region-id: region id is {} bytes, longer than the {} a REGISTER_ACK carries", region_id.size(),
        protocol::kMaxPayload)));
  }
  server->RegionID = region_id;
  return server;
}

Settings DefineFlags(FlagSet& flags) {
  Settings s;
  s.addr = flags.String("addr", ":8443", "listen address (host:port)");
  s.tls = RegisterTLSFlags(flags);
  s.metrics_addr = flags.String("metrics-addr", "127.0.0.1:9093", "listener of /metrics and the health endpoints /healthz and /readyz; '' turns all three off");
  s.pop_key = flags.String("pop-key", Env("VORN_POP_KEY"),
                           "base64 X25519 private key enabling REGISTER proof-of-possession; empty disables PoP; env VORN_POP_KEY",
                           /*hide_default=*/true);
  s.pop_enforce = flags.Bool("pop-enforce", Env("VORN_POP_ENFORCE") == "1",
                             "reject REGISTERs without a valid proof (default: grace mode, which checks and counts proofs but admits "
                             "a client without one; env VORN_POP_ENFORCE, true only as \"1\")");
  s.region_id = flags.String(
      "region-id", Env("VORN_REGION_ID"),
      "this relay's region id, echoed in REGISTER_ACK so clients can detect misrouted connections; empty disables "
      "reporting; env VORN_REGION_ID");
  s.stun_listen = flags.String("stun-listen", ":3478", "embedded STUN BINDING responder listen address; '' disables");
  s.version = flags.Bool("version", false, "print the program's name and version, then exit");
  s.admission = DefineAdmissionFlags(flags);
  s.deploy = DefineDeployFlags(flags);
  s.backplane = DefineBackplaneFlags(flags);
  return s;
}

Error Run(const std::vector<std::string>& args) {
  // 1. The flags, in this order, reading the environment now.
  FlagSet flags("vorn");
  Settings settings = DefineFlags(flags);
  std::string* addr = settings.addr;
  TLSFlags tls = settings.tls;
  std::string* metrics_addr = settings.metrics_addr;
  std::string* pop_key = settings.pop_key;
  bool* pop_enforce = settings.pop_enforce;
  std::string* region_id = settings.region_id;
  std::string* stun_listen = settings.stun_listen;

  // 2. The command line.
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      // Help asked for goes to standard output.
      log::Flush();
      std::fputs(flags.Usage().c_str(), stdout);
      std::fflush(stdout);
      std::_Exit(0);
    case FlagSet::Outcome::kError:
      log::Flush();
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage().c_str());
      std::fflush(stderr);
      std::_Exit(2);
  }

  if (*settings.version) {
    log::Flush();
    std::printf("vorn %s\n", std::string(kVersion).c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }

  // 3. Runtime and process statistics, also without a metrics endpoint.
  metrics::Init();

  // 4. TLS needs both files or neither.
  if (tls.cert->empty() != tls.key->empty()) return Error::New("--tls-cert and --tls-key must both be set or both empty");
  if (!tls.reload_interval_env_error.empty() && !flags.WasSet("tls-reload-interval")) {
    return Error::New(tls.reload_interval_env_error);
  }
  if (*tls.reload_interval != std::chrono::nanoseconds::zero() && *tls.reload_interval < kMinTlsReloadInterval) {
    // Named as it was given: the flag, or the variable it defaults to.
    return Error::New(std::string(flags.WasSet("tls-reload-interval") ? "--tls-reload-interval" : "VORN_TLS_RELOAD_INTERVAL") +
                      ": " + FormatDuration(*tls.reload_interval) + " is below " +
                      FormatDuration(kMinTlsReloadInterval) + " (0 disables the check)");
  }
  if (Error e = CheckDeployFlags(settings.deploy, flags)) return e;
  // The backplane's files are read now: one that cannot be read ends
  // start-up; an unreachable NATS does not.
  std::optional<backplane::BackplaneOptions> bp_options;
  if (!settings.backplane.urls->empty()) {
    auto o = BackplaneOptionsFrom(settings.backplane);
    if (!o) return o.error();
    bp_options = std::move(*o);
  }
  const bool bp_tls = bp_options && (!bp_options->ca_file.empty() || !bp_options->cert_file.empty());

  // A listen address that cannot be read as host:port is a mistake in the
  // configuration, not a busy port: it ends start-up for every listener
  // before anything is opened (the metrics endpoint retries only the bind
  // of a well-formed address).
  const std::pair<const char*, const std::string*> listeners[] = {
      {"listen ", addr}, {"metrics listen ", metrics_addr}, {"stun listen ", stun_listen}};
  for (const auto& [what, text] : listeners) {
    if (text != addr && text->empty()) continue;  // disabled
    auto hp = SplitHostPort(*text);
    if (!hp) return Error::Wrap(what + *text, hp.error());
    // A port in digits names no service: past 65535 it can never be bound.
    const std::string& port = hp->port;
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
      return Error::New(fmt::format("{}{}: address {}: invalid port", what, *text, *text));
    }
  }

  // With TLS on or an allow list, SIGHUP reloads them: it is caught from
  // here on (it waits for the reload loop), so a service manager that sends
  // it early does not end the relay. Reloads read files, so they run on a
  // loop of their own that serves no client.
  IoPool* file_loop = nullptr;
  std::unique_ptr<asio::signal_set> sighup;
  if (!tls.cert->empty() || !settings.admission.allow_keys->empty() || bp_tls) {
    file_loop = new IoPool(1);
    file_loop->Start();
    auto subscribed = SubscribeSighup(file_loop->context(0).get_executor());
    if (subscribed) {
      sighup = std::move(*subscribed);
    } else {
      if (!tls.cert->empty()) log::Printf("vorn: cert reload unavailable: {}", subscribed.error().message());
      if (!settings.admission.allow_keys->empty()) {
        log::Printf("vorn: allow-keys reload unavailable: {}", subscribed.error().message());
      }
      if (bp_tls) log::Printf("vorn: backplane TLS reload unavailable: {}", subscribed.error().message());
    }
  }

  // 5-7. The relay record, and what it was built with.
  auto built = BuildServer(*pop_key, *region_id, *pop_enforce);
  if (!built) return built.error();
  // Everything below lives until the process exits: tasks still running at
  // exit may refer to it.
  relay::Server& server = *built->release();
  if (!pop_key->empty()) log::Printf("vorn REGISTER PoP enabled ({} mode)", *pop_enforce ? "enforce" : "grace");
  WarnPoPSettings(flags, !pop_key->empty(), *pop_enforce);
  if (!region_id->empty()) {
    log::Printf("vorn region id {} (echoed in REGISTER_ACK)", Quote(*region_id));
  } else {
    log::Print(
        "vorn region id not set; REGISTER_ACK will not report a region (clients skip region verification against this "
        "relay)");
  }
  // Who may register and how much each client may send (off by default).
  auto admission = BuildAdmission(settings.admission, *pop_enforce);
  if (!admission) return admission.error();
  server.admission = *admission;
  // 8.
  if (!tls.cert->empty()) server.TLSEnabled = true;

  // The event loops: the setting, else the CPUs (affinity, quota); the
  // start-up line says where the number came from.
  EventLoopCount loops{static_cast<unsigned>(*settings.deploy.event_loops),
                       flags.WasSet("event-loops") ? "--event-loops" : "VORN_EVENT_LOOPS", false};
  if (loops.loops == 0) loops = DefaultEventLoops();
  log::Printf("vorn {} event loops ({})", loops.loops, loops.source);
  SetEventLoopsGauge(loops.loops);
  auto& pool = *new IoPool(loops.loops);
  pool.Start();
  asio::io_context& main_ctx = pool.context(0);

  // The backplane: the relays of the region share their keys through NATS.
  // It connects in the background; /readyz waits for the first connection
  // (bounded).
  backplane::Backplane* bp = nullptr;
  if (bp_options) {
    auto& routes = *new RegionRoutes(server.router(), pool);
    auto made = backplane::Backplane::Create(*bp_options, &routes);
    if (!made) return made.error();
    bp = made->release();
    routes.SetBackplane(bp);
    server.router().SetRemote(&routes);
    if (Error e = bp->Start()) return e;
    BackplaneConfiguredGauge().Set(1);
    log::Printf("vorn backplane: relay {:016x} on NATS {} (subject prefix {})", bp->relay_id(),
                RedactUrls(*settings.backplane.urls), Quote(bp_options->prefix));
    ProcessReadiness().SetBackplanePending(true);
    std::thread([bp] {
      if (!bp->WaitConnected(kBackplaneReadyWait)) {
        log::Printf(
            "vorn: backplane: no NATS server reached within {}; ready without it (local clients are served; "
            "qel_vorn_backplane_up says when it joins)",
            FormatDuration(kBackplaneReadyWait));
      }
      ProcessReadiness().SetBackplanePending(false);
    }).detach();
  }

  // 9. The shutdown context on SIGINT and SIGTERM. From here on every way
  // out runs its stop operation.
  auto& shutdown = *new ShutdownContext();
  const std::chrono::nanoseconds drain_period = *settings.deploy.drain_period;
  auto& waiter = *new Waiter();
  auto& signals =
      *new SignalShutdown(main_ctx, shutdown, drain_period > std::chrono::nanoseconds::zero() ? &waiter : nullptr);
  shutdown.OnCancel([&waiter] { waiter.Cancelled(); });

  // A service task that ends by an exception ends the process with status
  // 1 and the reason, rather than leaving the relay up without it.
  auto fatal = [&waiter](const char* name) {
    return [&waiter, name](const Error& e) {
      waiter.Report(Error::Wrap(std::string(name) + " task ended by an exception", e));
    };
  };

  // 10. The metrics endpoint, which never stops start-up.
  if (!metrics_addr->empty()) {
    StartTask(main_ctx.get_executor(), "metrics endpoint", ServeMetrics(shutdown, *metrics_addr),
              fatal("metrics endpoint"));
  }

  // 11. The relay listener.
  auto acceptor = ListenTCP(main_ctx, *addr);
  if (!acceptor) {
    signals.Stop();
    return Error::Wrap("listen " + *addr, acceptor.error());
  }
  std::shared_ptr<relay::Listener> listener = relay::NewTcpListener(std::move(*acceptor), pool);

  // 12. TLS: the first certificate load, then the wrapped listener.
  std::shared_ptr<TlsSetup> tls_setup;
  if (!tls.cert->empty()) {
    auto setup = StartTls(*tls.cert, *tls.key, listener);
    if (!setup) {
      listener->Close();
      signals.Stop();
      return Error::Wrap("load tls cert", setup.error());
    }
    tls_setup = *setup;
    listener = tls_setup->listener;
    log::Printf("vorn TLS enabled (cert={}); send SIGHUP to reload", *tls.cert);
    if (*tls.reload_interval > std::chrono::nanoseconds::zero()) {
      log::Printf("vorn TLS cert and key checked for changes every {}", FormatDuration(*tls.reload_interval));
    }
  }

  // 13.
  log::Printf("vorn {} listening on {}", kVersion, listener->Addr());

  // 14. The accept task and its one report. The listener accepts from
  // here on (with TLS, its certificate is loaded): /readyz answers 200.
  ProcessReadiness().SetClientCap(&server, server.admission ? server.admission->max_clients() : 0);
  ProcessReadiness().SetAccepting(true);
  StartTask(
      listener->executor(), "accept loop",
      [](relay::Server& server, ShutdownContext& shutdown, Waiter& waiter,
         std::shared_ptr<relay::Listener> listener) -> awaitable<void> {
        Error e = co_await relay::Serve(server, shutdown, listener);
        ProcessReadiness().SetAccepting(false);
        waiter.Report(e.Is(ErrClosed()) ? Error() : e);
      }(server, shutdown, waiter, listener),
      fatal("accept loop"));

  // 15. The STUN responder.
  if (!stun_listen->empty()) {
    asio::io_context& stun_ctx = pool.context(pool.size() > 1 ? 1 : 0);
    auto sock = ListenUDP(stun_ctx, *stun_listen);
    if (!sock) {
      listener->Close();
      signals.Stop();
      return Error::Wrap("stun listen " + *stun_listen, sock.error());
    }
    boost::system::error_code ec;
    log::Printf("vorn STUN responder listening on {}", FormatEndpoint(sock->local_endpoint(ec)));
    StartTask(stun_ctx.get_executor(), "stun responder", stun::RunTask(shutdown, std::move(*sock)),
              fatal("stun responder"));
  }

  // 16. Certificate and allow-list reloads on SIGHUP and, when set, on a
  // change of the certificate files: one loop on the file loop.
  if (sighup) {
    std::vector<ReloadTarget> targets;
    if (tls_setup) targets.push_back(CertReload(tls_setup->reloader));
    if (bp && bp_tls) targets.push_back(BackplaneReload(*bp, *bp_options));
    if (!settings.admission.allow_keys->empty()) {
      targets.push_back(AllowListReload(*server.admission, server, *settings.admission.allow_keys));
    }
    StartReloadLoop(std::move(sighup), std::move(targets), tls_setup || bp_tls ? *tls.reload_interval : std::chrono::nanoseconds{},
                    fatal("reload"));
  }

  // 17. Wait for the relay to end or a stop signal.
  std::optional<Error> report = waiter.Wait();
  if (report) {
    signals.Stop();
    return *report;
  }
  log::Print("vorn: shutdown signal received");
  ProcessReadiness().SetDraining(drain_period > std::chrono::nanoseconds::zero());
  listener->Close();
  if (drain_period > std::chrono::nanoseconds::zero()) {
    (void)DrainClients(server, drain_period, [&waiter](auto deadline) { return waiter.WaitDrainCut(deadline); });
  }
  // Releases of the drained clients go out before the connection closes.
  if (bp) bp->Stop();
  log::Print("vorn: stopped");
  signals.Stop();
  return {};
}

}  // namespace vorn::app
