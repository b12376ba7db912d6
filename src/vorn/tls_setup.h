// Start-up of TLS on the relay port: the first certificate load, the TLS
// wrapping of the relay listener, and the reload task on SIGHUP.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "asio/asio.h"
#include "common/error.h"
#include "relay/accept.h"
#include "relay/certreloader.h"

namespace vorn::app {

struct TlsSetup {
  std::shared_ptr<relay::Listener> listener;  // the TLS-wrapped listener
  std::shared_ptr<relay::CertReloader> reloader;
};

// Loads the certificate once and wraps `tcp`. The loader's error is
// returned unchanged (start-up wraps it as "load tls cert: %w").
std::expected<std::shared_ptr<TlsSetup>, Error> StartTls(const std::string& cert_path, const std::string& key_path,
                                                         std::shared_ptr<relay::Listener> tcp);

// Subscribes to SIGHUP and reloads the certificate for each one.
void StartCertReloadTask(asio::io_context& ctx, std::shared_ptr<TlsSetup> setup);

}  // namespace vorn::app
