// The metrics endpoint's HTTP request handling, fed through one end of a
// local socket pair: the bytes a client sends on one connection, after
// which the client ends its side of the stream.
//
// Input: the bytes sent.
//
// Checked: the connection's task ends without an exception for any input
// (the client's end of the stream ends it at the latest), and whatever the
// endpoint sends back is a sequence of HTTP/1.x responses with status
// codes the endpoint uses.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "asio/asio.h"
#include "check.h"
#include "vorn/serve_metrics.h"

namespace {

using namespace vorn;

bool KnownStatus(std::string_view code) {
  for (std::string_view c : {"200", "400", "404", "413", "431", "500", "503"})
    if (code == c) return true;
  return false;
}

// Reads what the endpoint has sent so far without waiting.
void Drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  static asio::io_context ctx;
  tcp::socket server_end(ctx);
  server_end.assign(tcp::v4(), sv[0]);

  bool ended = false;
  asio::co_spawn(ctx, ServeMetricsConnection(std::move(server_end)), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ended = true;
  });

  // Send the input while reading the answers, so that neither side's
  // buffer stops the other; then end the client's side of the stream.
  std::string got;
  std::size_t sent = 0;
  ctx.restart();
  while (!ended) {
    if (sent < size) {
      ssize_t n = ::send(sv[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = size;
      if (sent == size) ::shutdown(sv[1], SHUT_WR);
    } else if (size == 0 && sent == 0) {
      ::shutdown(sv[1], SHUT_WR);
      sent = 1;
    }
    ctx.run_one_for(std::chrono::milliseconds(5));
    Drain(sv[1], got);
  }
  Drain(sv[1], got);
  ::close(sv[1]);

  // Every response starts "HTTP/1.x NNN "; the first one starts the stream.
  if (!got.empty()) FUZZ_CHECK(got.starts_with("HTTP/1."));
  for (std::size_t at = got.find("HTTP/1."); at != std::string::npos; at = got.find("\r\n\r\nHTTP/1.", at + 1)) {
    std::size_t start = got.compare(at, 4, "\r\n\r\n") == 0 ? at + 4 : at;
    if (start + 12 > got.size()) break;
    FUZZ_CHECK(KnownStatus(std::string_view(got).substr(start + 9, 3)));
  }
  return 0;
}
