/*
 * Builds the relay port's TLS in two fallible steps, handing back listener and reloader together
 * or the first error alone.
 */
#include "vorn/tls_setup.h"

#include "common/log.h"
#include "relay/transport/certreloader.h"
#include "relay/transport/tls.h"

namespace vorn::app {

std::expected<std::shared_ptr<TlsSetup>, Error> StartTls(const std::string& cert_path, const std::string& key_path,
                                                         std::shared_ptr<relay::Listener> tcp) {
  std::shared_ptr<relay::CertReloader> reloader = relay::NewCertReloader(cert_path, key_path);
  // Loading precedes the wrap, so a failed load returns before `tcp` is moved into WrapTls.
  if (Error e = reloader->Reload()) return std::unexpected(e);
  auto wrapped = relay::WrapTls(std::move(tcp), reloader);
  if (!wrapped) return std::unexpected(wrapped.error());
  auto setup = std::make_shared<TlsSetup>();
  setup->listener = std::move(*wrapped);
  // The very object WrapTls was given; a separate reloader here would leave the listener's
  // untouched by reloads.
  setup->reloader = reloader;
  return setup;
}

}  // namespace vorn::app
