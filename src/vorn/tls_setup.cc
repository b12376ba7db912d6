#include "vorn/tls_setup.h"

namespace vorn::app {

std::expected<std::shared_ptr<TlsSetup>, Error> StartTls(const std::string&, const std::string&,
                                                         std::shared_ptr<relay::Listener>) {
  return std::unexpected(Error::New("TLS is not available in this build"));
}

void StartCertReloadTask(asio::io_context&, std::shared_ptr<TlsSetup>) {}

}  // namespace vorn::app
