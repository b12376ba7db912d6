// The program's one reload loop: SIGHUP, and the check of the certificate
// files every --tls-reload-interval, reload the settings the relay reads
// again while it runs (the TLS certificate pair, the key allow list).
//
// Everything runs on the file I/O loop, a loop of its own that serves no
// client: the reloads read files, which blocks. One reload runs at a time;
// SIGHUPs that arrive during a round of reloads make one further round
// together. Every exception of a reload is caught, logged and counted as
// that reload's failure (ReloadTarget::failed): a reload never ends the
// process.
//
//   auto sighup = SubscribeSighup(file_loop);  // first: SIGHUP waits from here on
//   ...
//   StartReloadLoop(std::move(*sighup), {CertReload(reloader), AllowListReload(...)}, interval, on_failure);
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "asio/task.h"
#include "common/error.h"
#include "relay/admission/admission.h"
#include "relay/server.h"
#include "relay/transport/certreloader.h"

namespace vorn::app {

// One setting that can be read again.
struct ReloadTarget {
  // Reads and applies the setting, logging and counting its result; may
  // throw (a failed allocation).
  std::function<void()> reload;
  // Logs and counts a reload that threw, with the exception as `err`.
  std::function<void(const Error& err)> failed;
  // Whether the files changed since the last reload, for the interval
  // check; empty: reloaded on SIGHUP only.
  std::function<bool()> changed;
};

// The certificate pair of `reloader`: "vorn: cert reloaded successfully" or
// "vorn: cert reload failed: <error>", counted in qel_vorn_cert_reload_total.
ReloadTarget CertReload(std::shared_ptr<relay::CertReloader> reloader);
// The allow list at `path` (ReloadAllowList).
ReloadTarget AllowListReload(relay::Admission& admission, relay::Server& server, std::string path);

// Subscribes to SIGHUP on `ex`, at once: from here on a SIGHUP waits in
// the set for the reload loop instead of ending the process.
std::expected<std::unique_ptr<asio::signal_set>, Error> SubscribeSighup(const asio::any_io_executor& ex);

// Starts the loop on the executor of `sighup`: each SIGHUP (those queued
// during a round coalesced into one more) reloads every target in order;
// with `interval` above zero, every `interval` each target whose files
// changed is reloaded. `on_failure` runs if the loop itself ends by an
// exception (see asio/task.h).
void StartReloadLoop(std::unique_ptr<asio::signal_set> sighup, std::vector<ReloadTarget> targets,
                     std::chrono::nanoseconds interval = {}, TaskFailure on_failure = {});
// SubscribeSighup on `ex`, then the above.
Error StartReloadLoop(const asio::any_io_executor& ex, std::vector<ReloadTarget> targets,
                      std::chrono::nanoseconds interval = {}, TaskFailure on_failure = {});

}  // namespace vorn::app
