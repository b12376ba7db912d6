#include "vorn/serve_metrics.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "asio/net.h"
#include "common/error.h"
#include "metrics/handler.h"

namespace vorn {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

using Strand = asio::strand<asio::any_io_executor>;

const Error& ErrServerClosed() {
  static const Error err = Error::New("metrics: server closed");
  return err;
}

// The state the endpoint task, the closer and the connection tasks share.
// Touched only on the strand.
struct Server {
  explicit Server(Strand s) : strand(std::move(s)), handler(metrics::Handler()) {}

  // Closes the listener, every open connection and any pending wait; what
  // is opened afterwards is closed at once.
  void Close() {
    closed = true;
    boost::system::error_code ec;
    if (wait != nullptr) wait->cancel();
    if (listener) listener->close(ec);
    for (auto& [id, stream] : conns) stream->close();
  }

  Strand strand;
  metrics::ExpositionHandler handler;
  bool closed = false;
  std::optional<tcp::acceptor> listener;
  asio::steady_timer* wait = nullptr;
  std::map<std::uint64_t, beast::tcp_stream*> conns;
  std::uint64_t next_conn = 0;
};

// Waits `d` on the strand unless the server is closed first. False when it
// was closed.
awaitable<bool> Wait(Server& srv, std::chrono::nanoseconds d) {
  if (srv.closed) co_return false;
  asio::steady_timer timer(srv.strand, d);
  srv.wait = &timer;
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  srv.wait = nullptr;
  co_return !srv.closed;
}

// Starts the handler on a thread of its own (it may block up to its bound);
// the answer is handed to the completion handler on `ex`. The thread holds
// the executor's work until it has handed the answer back.
struct StartScrape {
  const metrics::ExpositionHandler* handler;
  metrics::Request* request;
  Strand ex;

  template <typename Completion>
  void operator()(Completion completion) const {
    // A copy of the executor that counts as outstanding work while it lives.
    asio::any_io_executor target =
        asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
    std::thread([handler = *handler, request = std::move(*request), completion = std::move(completion),
                 target = std::move(target)]() mutable {
      metrics::Response r = handler(request);
      asio::post(target, [completion = std::move(completion), r = std::move(r)]() mutable {
        std::move(completion)(std::move(r));
      });
    }).detach();
  }
};

// The path of a request target: origin form "/p?q" or absolute form
// "http://host/p?q".
std::string_view TargetPath(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

template <typename Body>
awaitable<bool> Send(beast::tcp_stream& stream, http::response<Body>& res) {
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

awaitable<void> ServeConnection(std::shared_ptr<Server> srv, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  if (srv->closed) co_return;
  const std::uint64_t id = srv->next_conn++;
  srv->conns.emplace(id, &stream);
  struct Untrack {
    Server& srv;
    std::uint64_t id;
    ~Untrack() { srv.conns.erase(id); }
  } untrack{*srv, id};

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Between requests the connection may stay idle for as long as the
      // client likes; the header clock starts with the next byte.
      stream.expires_never();
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    stream.expires_after(kMetricsReadHeaderTimeout);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        ec) {
      co_return;
    }
    stream.expires_never();
    if (!parser.is_done()) {
      if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable)); ec) {
        co_return;
      }
    }
    http::request<http::string_body> req = parser.release();
    const bool keep_alive = req.keep_alive();

    http::response<http::string_body> res;
    res.version(req.version());
    if (TargetPath(req.target()) == "/metrics") {
      metrics::Request mreq{std::string(req.method_string()), std::string(req[http::field::accept]),
                            std::string(req[http::field::accept_encoding])};
      // Named, not a temporary inside the co_await: g++ 12 destroys braced
      // temporaries of a co_await expression twice.
      StartScrape start{&srv->handler, &mreq, srv->strand};
      metrics::Response mres =
          co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(metrics::Response)>(start,
                                                                                                 asio::use_awaitable);
      res.result(static_cast<unsigned>(mres.status));
      for (auto& [name, value] : mres.headers) res.set(name, value);
      res.body() = std::move(mres.body);
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = "404 page not found\n";
    }
    res.keep_alive(keep_alive);
    res.prepare_payload();
    // HEAD: the headers (Content-Length included) without the body.
    if (req.method() == http::verb::head) res.body().clear();
    if (srv->closed || !co_await Send(stream, res)) co_return;
    if (!keep_alive) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

bool TransientAcceptError(const boost::system::error_code& ec) {
  using boost::system::errc::make_error_code;
  namespace errc = boost::system::errc;
  return ec == make_error_code(errc::too_many_files_open) || ec == make_error_code(errc::too_many_files_open_in_system) ||
         ec == make_error_code(errc::no_buffer_space) || ec == make_error_code(errc::not_enough_memory) ||
         ec == make_error_code(errc::connection_aborted) || ec == make_error_code(errc::timed_out);
}

// Accepts on the server's listener until it fails or the server is closed
// (ErrServerClosed). Transient accept failures (out of descriptors or
// memory, an aborted connection) are logged and retried after a pause that
// grows from 5 ms to 1 s.
awaitable<Error> Serve(std::shared_ptr<Server> srv) {
  metrics::StdLogAdapter logger;
  std::chrono::milliseconds pause{0};
  for (;;) {
    if (srv->closed) co_return ErrServerClosed();
    auto [ec, socket] = co_await srv->listener->async_accept(srv->strand, asio::as_tuple(asio::use_awaitable));
    if (srv->closed) co_return ErrServerClosed();
    if (ec) {
      if (!TransientAcceptError(ec)) co_return FromBoost(ec, "accept");
      pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
      logger.Println(fmt::format("accept error: {}; retrying in {}", FromBoost(ec).message(), FormatDuration(pause)));
      if (!co_await Wait(*srv, pause)) co_return ErrServerClosed();
      continue;
    }
    pause = 0ms;
    asio::co_spawn(srv->strand, ServeConnection(srv, std::move(socket)), asio::detached);
  }
}

awaitable<void> BindLoop(std::shared_ptr<Server> srv, ShutdownContext& shutdown, asio::io_context& ctx,
                         std::string address) {
  metrics::StdLogAdapter logger;
  std::chrono::seconds delay = kMetricsFirstBindDelay;
  for (;;) {
    if (shutdown.Done() || srv->closed) co_return;
    auto listener = ListenTCP(ctx, address);
    if (!listener) {
      if (shutdown.Done()) co_return;
      logger.Println(fmt::format("bind {} failed: {}; retrying in {}", address, listener.error().message(),
                                 FormatDuration(delay)));
      if (!co_await Wait(*srv, delay)) co_return;
      delay = NextBindDelay(delay);
      continue;
    }
    if (srv->closed) co_return;  // closed between the bind and serving
    logger.Println("serving on", address);
    delay = kMetricsFirstBindDelay;
    srv->listener.emplace(std::move(*listener));
    Error err = co_await Serve(srv);
    boost::system::error_code ec;
    srv->listener->close(ec);
    srv->listener.reset();
    if (shutdown.Done() || err.Is(ErrServerClosed())) co_return;
    logger.Println(fmt::format("serve stopped: {}; rebinding", err.message()));
  }
}

// The io_context behind the task's executor (ServeMetrics runs on one, as
// its contract says).
asio::io_context& IoContextOf(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

}  // namespace

std::chrono::seconds NextBindDelay(std::chrono::seconds delay) {
  return std::min(delay * 2, kMetricsMaxBindDelay);
}

awaitable<void> ServeMetrics(ShutdownContext& shutdown, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  asio::io_context& ctx = IoContextOf(ex);
  auto srv = std::make_shared<Server>(asio::make_strand(ex));

  // The closer: at cancellation, close everything on the strand.
  const std::uint64_t closer = shutdown.OnCancel([srv] { asio::post(srv->strand, [srv] { srv->Close(); }); });
  struct Unregister {
    ShutdownContext& shutdown;
    std::uint64_t id;
    ~Unregister() { shutdown.Remove(id); }
  } unregister{shutdown, closer};

  co_await asio::co_spawn(srv->strand, BindLoop(srv, shutdown, ctx, std::move(address)), asio::use_awaitable);
}

}  // namespace vorn
