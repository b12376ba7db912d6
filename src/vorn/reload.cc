#include "vorn/reload.h"

#include <csignal>
#include <utility>

#include "asio/net.h"
#include "common/log.h"
#include "relay/transport/transport_metrics.h"
#include "vorn/admission_setup.h"

namespace vorn::app {

namespace {

// Reports a failed reload or check; an exception from the report itself
// (out of memory while logging) goes no further: the loop goes on.
void ReportFailed(const ReloadTarget& target, const Error& err) {
  try {
    target.failed(err);
  } catch (...) {
    // Nothing more can be reported.
  }
}

// Runs one reload; an exception becomes that reload's counted failure.
void RunReload(const ReloadTarget& target) {
  try {
    target.reload();
  } catch (...) {
    ReportFailed(target, FromException(std::current_exception()));
  }
}

// Takes one SIGHUP that is already queued in `signals`, without waiting;
// false when none is. A queued notification completes the wait at once;
// otherwise the wait is registered and the cancel right after it, in the
// same initiation, completes it as aborted.
awaitable<bool> TakeQueued(asio::signal_set& signals) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&signals](auto handler) {
        signals.async_wait([h = std::move(handler)](const boost::system::error_code& ec, int) mutable {
          std::move(h)(!ec);
        });
        boost::system::error_code ignored;
        signals.cancel(ignored);
      },
      asio::use_awaitable);
}

awaitable<void> RunSighupReloads(std::unique_ptr<asio::signal_set> signals,
                                 std::shared_ptr<const std::vector<ReloadTarget>> targets) {
  for (;;) {
    boost::system::error_code ec;
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the set was cancelled or destroyed
    for (;;) {
      for (const ReloadTarget& t : *targets) RunReload(t);
      // SIGHUPs that arrived during the round are queued in the set: they
      // make one further round together; the rest are dropped.
      bool again = false;
      while (co_await TakeQueued(*signals)) again = true;
      if (!again) break;
    }
  }
}

awaitable<void> RunChangeChecks(std::shared_ptr<const std::vector<ReloadTarget>> targets,
                                std::chrono::nanoseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the context is going away
    for (const ReloadTarget& t : *targets) {
      if (!t.changed) continue;
      bool changed = false;
      try {
        changed = t.changed();
      } catch (...) {
        // A check that cannot run is a reload that failed.
        ReportFailed(t, FromException(std::current_exception()));
        continue;
      }
      if (changed) RunReload(t);
    }
  }
}

}  // namespace

ReloadTarget CertReload(std::shared_ptr<relay::CertReloader> reloader) {
  ReloadTarget t;
  auto failed = [](const Error& err) {
    relay::TransportMetricsOf().cert_reload_error.Inc();
    log::Printf("vorn: cert reload failed: {}", err.message());
  };
  t.reload = [reloader, failed] {
    if (Error err = reloader->Reload()) {
      failed(err);
      return;
    }
    relay::TransportMetricsOf().cert_reload_ok.Inc();
    log::Print("vorn: cert reloaded successfully");
  };
  t.failed = failed;
  t.changed = [reloader] { return reloader->FilesChanged(); };
  return t;
}

ReloadTarget AllowListReload(relay::Admission& admission, relay::Server& server, std::string path) {
  ReloadTarget t;
  t.reload = [&admission, &server, path] { (void)ReloadAllowList(admission, server, path); };
  t.failed = [](const Error& err) {
    relay::Admission::Metrics().reload_error.Inc();
    log::Printf("vorn: allow-keys reload failed: {}", err.message());
  };
  return t;
}

std::expected<std::unique_ptr<asio::signal_set>, Error> SubscribeSighup(const asio::any_io_executor& ex) {
  auto signals = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGHUP, ec);
  if (ec) return std::unexpected(FromBoost(ec, "subscribe to SIGHUP"));
  return signals;
}

void StartReloadLoop(std::unique_ptr<asio::signal_set> sighup, std::vector<ReloadTarget> targets,
                     std::chrono::nanoseconds interval, TaskFailure on_failure) {
  auto ex = sighup->get_executor();
  auto shared = std::make_shared<const std::vector<ReloadTarget>>(std::move(targets));
  if (interval > std::chrono::nanoseconds::zero()) {
    StartTask(ex, "reload check", RunChangeChecks(shared, interval), on_failure);
  }
  StartTask(ex, "reload", RunSighupReloads(std::move(sighup), std::move(shared)), std::move(on_failure));
}

Error StartReloadLoop(const asio::any_io_executor& ex, std::vector<ReloadTarget> targets,
                      std::chrono::nanoseconds interval, TaskFailure on_failure) {
  auto sighup = SubscribeSighup(ex);
  if (!sighup) return sighup.error();
  StartReloadLoop(std::move(*sighup), std::move(targets), interval, std::move(on_failure));
  return Error();
}

}  // namespace vorn::app
