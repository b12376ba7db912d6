// Start-up of TLS on the relay port: the first certificate load, the TLS
// wrapping of the relay listener, and the reload tasks (SIGHUP, and the
// check of the files every --tls-reload-interval).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "asio/asio.h"
#include "common/error.h"
#include "relay/accept.h"
#include "relay/transport/certreloader.h"
#include "relay/transport/tls.h"

namespace vorn::app {

struct TlsSetup {
  std::shared_ptr<relay::Listener> listener;  // the TLS-wrapped listener
  std::shared_ptr<relay::CertReloader> reloader;
};

// Loads the certificate once and wraps `tcp`. The loader's error is
// returned unchanged (start-up wraps it: "load tls cert: <error>").
std::expected<std::shared_ptr<TlsSetup>, Error> StartTls(const std::string& cert_path, const std::string& key_path,
                                                         std::shared_ptr<relay::Listener> tcp);

// Starts the reload tasks on the executor of `sighup` (the file I/O loop,
// subscribed to SIGHUP since start-up), with the interval check when
// `options.interval` is not zero.
void StartCertReloadTask(std::unique_ptr<asio::signal_set> sighup, std::shared_ptr<TlsSetup> setup,
                         relay::CertReloadOptions options);

}  // namespace vorn::app
