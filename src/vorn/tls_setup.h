// Start-up of TLS on the relay port: the first certificate load, the TLS
// wrapping of the relay listener. The reloads are the reload loop's
// (vorn/reload.h).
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

}  // namespace vorn::app
