#include "vorn/serve_metrics.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "asio/net.h"
#include "asio/task.h"
#include "common/accept_backoff.h"
#include "common/error.h"
#include "metrics/handler.h"
#include "vorn/health.h"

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
// A descriptor held in reserve for the endpoint: when the process has run
// out (the relay's clients took the rest), the listener gives it up to take
// one connection, so that /healthz and /readyz still answer and a liveness
// probe does not restart a relay that serves its clients. Taken again once
// a descriptor is free. Strand of the endpoint.
class SpareDescriptor {
 public:
  SpareDescriptor() { Take(); }
  ~SpareDescriptor() { Release(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  bool held() const { return fd_ >= 0; }
  // True when it is held afterwards.
  bool Take() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct MetricsHttpServer {
  MetricsHttpServer(Strand s, MetricsLimits l) : strand(std::move(s)), handler(metrics::Handler()), limits(l) {}

  // Closes the listener, every open connection and any pending wait; what
  // is opened afterwards is closed at once.
  void Close() {
    closed = true;
    boost::system::error_code ec;
    if (wait != nullptr) wait->cancel();
    if (listener) listener->close(ec);
    for (auto& [id, conn] : conns) conn.stream->close();
  }

  // Makes room for one more connection when the endpoint is full: closes
  // the connection that has waited longest for a request (a keep-alive
  // connection between scrapes, or one that has not sent its first
  // request), so idle connections cannot lock a scraper out. False when
  // every open connection is in the middle of a request.
  bool EvictIdlest() {
    auto idlest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (!it->second.idle_since) continue;
      if (idlest == conns.end() || *it->second.idle_since < *idlest->second.idle_since) idlest = it;
    }
    if (idlest == conns.end()) return false;
    // No longer counted: its task ends once it sees the close.
    idlest->second.stream->close();
    conns.erase(idlest);
    --open;
    return true;
  }

  Strand strand;
  metrics::ExpositionHandler handler;
  MetricsLimits limits;
  bool closed = false;
  std::optional<tcp::acceptor> listener;
  asio::steady_timer* wait = nullptr;
  struct Conn {
    beast::tcp_stream* stream;
    // Since when it has waited for a request; empty while one is under way.
    std::optional<std::chrono::steady_clock::time_point> idle_since;
  };
  std::map<std::uint64_t, Conn> conns;
  std::uint64_t next_conn = 0;
  // Connections accepted and not yet ended (counted at accept, before their
  // task first runs), for the cap.
  std::size_t open = 0;
  SpareDescriptor spare;
};

// Waits `d` on the strand unless the server is closed first. False when it
// was closed.
awaitable<bool> Wait(MetricsHttpServer& srv, std::chrono::nanoseconds d) {
  if (srv.closed) co_return false;
  asio::steady_timer timer(srv.strand, d);
  srv.wait = &timer;
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  srv.wait = nullptr;
  co_return !srv.closed;
}

// Assembles one scrape on the handler's workers and waits for it on the
// strand, at most the handler's timeout (then 503). While it waits it holds
// the context's work, so the answer always has a live context to come back
// to.
awaitable<metrics::Response> Scrape(MetricsHttpServer& srv, const metrics::Request& request) {
  struct State {
    explicit State(const Strand& s) : timer(s) {}
    asio::steady_timer timer;
    std::optional<metrics::Response> response;
  };
  auto state = std::make_shared<State>(srv.strand);
  state->timer.expires_after(srv.handler.timeout());
  // The strand itself, not an any_io_executor around it: wrapped, it would
  // live in a block counted by Asio's own reference count, whose last
  // release may fall on the worker; the strand's parts are std::shared_ptr
  // and an io_context executor held by value.
  Strand target = asio::prefer(srv.strand, asio::execution::outstanding_work.tracked);
  bool started = srv.handler.Start(request, [state, target](metrics::Response r) {
    asio::post(target, [state, r = std::move(r)]() mutable {
      state->response = std::move(r);
      // Ends the wait, also one not begun yet.
      state->timer.expires_at(asio::steady_timer::time_point::min());
    });
  });
  if (!started) co_return metrics::ExpositionHandler::ServiceBusy();
  if (!state->response) co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!state->response) co_return srv.handler.TimeoutResponse();
  co_return std::move(*state->response);
}

// The path of a request target: origin form "/p?q" or absolute form
// "http://host/p?q".
std::string_view TargetPath(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm t{};
  ::gmtime_r(&now, &t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday % 7], t.tm_mday,
                     kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// Writes a response, stamped with the time it is sent (every answer of a
// server with a clock carries a Date).
template <typename Body>
awaitable<bool> Send(beast::tcp_stream& stream, http::response<Body>& res, std::chrono::nanoseconds bound) {
  res.set(http::field::date, HttpDate());
  stream.expires_after(bound);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  co_return !ec;
}

// The answer to a request that cannot be read to its end; the connection
// is closed after it.
http::response<http::string_body> RefusedRequest(http::status status) {
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = fmt::format("{} {}\n", static_cast<unsigned>(status), std::string(http::obsolete_reason(status)));
  res.prepare_payload();
  return res;
}

// The refusal for a failed read of a request, or nothing when the
// connection just ends (closed, timed out, cut short).
std::optional<http::status> RefusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  // Every other parse error of the request line or header.
  if (ec.category() == make_error_code(http::error::bad_method).category()) return http::status::bad_request;
  return std::nullopt;
}

// Ends the connection after a complete answer: our side of the stream is
// shut down, and what the client still sends is read and dropped for a
// moment (at most 64 KiB, at most 2 s), so that closing with unread data
// does not reset the connection before the client has read the answer.
awaitable<void> Close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(2s);
  char sink[4096];
  for (std::size_t drained = 0; drained < 64 * 1024;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  stream.expires_never();
}

// /healthz and /readyz: plain text from the readiness record alone, no
// metrics work.
void AnswerHealth(http::response<http::string_body>& res, std::string_view path) {
  std::string_view why = path == "/readyz" ? app::ProcessReadiness().NotReadyReason() : std::string_view();
  res.result(why.empty() ? http::status::ok : http::status::service_unavailable);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = why.empty() ? std::string("ok\n") : "not ready: " + std::string(why) + "\n";
}

// Marks connection `id` as waiting for a request (or not) for eviction.
void SetIdle(MetricsHttpServer& srv, std::uint64_t id, bool idle) {
  auto it = srv.conns.find(id);
  if (it == srv.conns.end()) return;
  if (idle) it->second.idle_since = std::chrono::steady_clock::now();
  else it->second.idle_since.reset();
}

awaitable<void> ServeRequests(MetricsHttpServer& srv, std::uint64_t id, beast::tcp_stream& stream) {
  const MetricsLimits& lim = srv.limits;
  // Room for a full header and a little more, so pipelined requests can
  // queue behind it; a body is never kept (see below).
  beast::flat_buffer buffer(lim.header_bytes + 4096);
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Between requests: the header clock starts with the next byte, and
      // an idle connection is closed after its own bound.
      stream.expires_after(lim.idle);
      SetIdle(srv, id, true);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      SetIdle(srv, id, false);
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(lim.header_bytes));
    parser.body_limit(lim.body_bytes);
    stream.expires_after(lim.request);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    SetIdle(srv, id, false);  // the first request's header is in
    if (!ec && !parser.is_done()) {
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    }
    stream.expires_never();
    if (ec) {
      if (auto refusal = RefusalFor(ec); refusal && !srv.closed) {
        auto res = RefusedRequest(*refusal);
        co_await Send(stream, res, lim.write);
        co_await Close(stream);
      }
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    req.body().clear();
    req.body().shrink_to_fit();
    const bool keep_alive = req.keep_alive();

    http::response<http::string_body> res;
    res.version(req.version());
    const std::string_view path = TargetPath(req.target());
    if (path == "/metrics") {
      metrics::Request mreq{std::string(req.method_string()), std::string(req[http::field::accept]),
                            std::string(req[http::field::accept_encoding])};
      metrics::Response mres = co_await Scrape(srv, mreq);
      res.result(static_cast<unsigned>(mres.status));
      for (auto& [name, value] : mres.headers) res.set(name, value);
      // The format follows Accept and the compression Accept-Encoding.
      res.set(http::field::vary, "Accept, Accept-Encoding");
      res.body() = std::move(mres.body);
    } else if (path == "/healthz" || path == "/readyz") {
      AnswerHealth(res, path);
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
    if (srv.closed || !co_await Send(stream, res, lim.write)) co_return;
    if (!keep_alive) {
      co_await Close(stream);
      co_return;
    }
  }
}

// One connection's task; srv->open already counts it.
awaitable<void> ServeConnection(std::shared_ptr<MetricsHttpServer> srv, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  if (srv->closed) {
    --srv->open;
    co_return;
  }
  const std::uint64_t id = srv->next_conn++;
  // Idle until its first request's header is in.
  srv->conns.emplace(id, MetricsHttpServer::Conn{&stream, std::chrono::steady_clock::now()});
  struct Untrack {
    MetricsHttpServer& srv;
    std::uint64_t id;
    ~Untrack() {
      // An evicted connection was no longer counted.
      if (srv.conns.erase(id) != 0) --srv.open;
    }
  } untrack{*srv, id};
  co_await ServeRequests(*srv, id, stream);
}

// Accepts on the server's listener until it fails or the server is closed
// (ErrServerClosed). Transient accept failures (out of descriptors, buffers
// or memory) keep the listener: the same back-off and the same throttled
// lines as the relay's accept loop.
awaitable<Error> Serve(std::shared_ptr<MetricsHttpServer> srv) {
  metrics::StdLogAdapter logger;
  AcceptBackoff backoff;
  bool spare_released = false;
  for (;;) {
    if (srv->closed) co_return ErrServerClosed();
    // The reserve, given up for an earlier connection, is taken back when a
    // descriptor is free; not when it was just given up for this accept.
    if (!spare_released) (void)srv->spare.Take();
    spare_released = false;
    auto [ec, socket] = co_await srv->listener->async_accept(srv->strand, asio::as_tuple(asio::use_awaitable));
    if (srv->closed) co_return ErrServerClosed();
    if (ec) {
      Error err = FromBoost(ec, "accept");
      // One new connection that failed before it was taken: the next.
      if (IsPendingNetworkError(err)) continue;
      if (TransientResourceReason(err).empty()) co_return err;
      if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && srv->spare.held()) {
        // Out of descriptors: the reserve makes room for this connection.
        srv->spare.Release();
        spare_released = true;
        continue;
      }
      AcceptBackoff::Retry retry = backoff.OnError(AcceptBackoff::Clock::now());
      if (retry.log) {
        logger.Println(fmt::format("accept error: {}; retrying in {} ({} in this episode, {})", err.message(),
                                   FormatDuration(retry.delay), retry.retries, FormatDuration(retry.elapsed)));
      }
      if (!co_await Wait(*srv, retry.delay)) co_return ErrServerClosed();
      continue;
    }
    if (auto recovered = backoff.OnSuccess(AcceptBackoff::Clock::now())) {
      logger.Println(fmt::format("accept recovered after {} ({} retries)", FormatDuration(recovered->elapsed),
                                 recovered->retries));
    }
    if (srv->open >= srv->limits.connections && !srv->EvictIdlest()) {
      // Full of connections in the middle of a request: this one is closed
      // at once (the socket goes out of scope).
      continue;
    }
    ++srv->open;
    try {
      // An exception (out of memory) costs that one connection: its stream
      // is closed and it is no longer counted as its frame unwinds.
      StartConnectionTask(srv->strand, "metrics connection", ServeConnection(srv, std::move(socket)));
    } catch (...) {
      // No memory for the task: this one connection is closed.
      --srv->open;
    }
  }
}

// One bind attempt: the address resolved off the event loop, then bound.
awaitable<std::expected<tcp::acceptor, Error>> Bind(asio::io_context& ctx, const std::string& address) {
  std::expected<tcp::acceptor, Error> out = std::unexpected(Error());
  try {
    auto eps = co_await ResolveTCP(address);
    if (!eps) {
      out = std::unexpected(eps.error());
    } else {
      out = ListenTCPOn(ctx, *eps);
    }
  } catch (const boost::system::system_error& e) {
    out = std::unexpected(FromBoost(e.code()));
  } catch (...) {
    out = std::unexpected(FromException(std::current_exception()));
  }
  co_return out;
}

awaitable<void> BindLoop(std::shared_ptr<MetricsHttpServer> srv, ShutdownContext& shutdown, asio::io_context& ctx,
                         std::string address) {
  metrics::StdLogAdapter logger;
  std::chrono::seconds delay = kMetricsFirstBindDelay;
  for (;;) {
    if (shutdown.Done() || srv->closed) co_return;
    auto listener = co_await Bind(ctx, address);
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

awaitable<void> ServeMetrics(ShutdownContext& shutdown, std::string address, MetricsLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  asio::io_context& ctx = IoContextOf(ex);
  auto srv = std::make_shared<MetricsHttpServer>(asio::make_strand(ex), limits);

  // The closer: at cancellation, close everything on the strand.
  const std::uint64_t closer = shutdown.OnCancel([srv] { asio::post(srv->strand, [srv] { srv->Close(); }); });
  struct Unregister {
    ShutdownContext& shutdown;
    std::uint64_t id;
    ~Unregister() { shutdown.Remove(id); }
  } unregister{shutdown, closer};

  co_await asio::co_spawn(srv->strand, BindLoop(srv, shutdown, ctx, std::move(address)), asio::use_awaitable);
}

awaitable<void> ServeMetricsConnection(tcp::socket socket, MetricsLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto srv = std::make_shared<MetricsHttpServer>(asio::make_strand(ex), limits);
  ++srv->open;
  co_await asio::co_spawn(srv->strand, ServeConnection(srv, std::move(socket)), asio::use_awaitable);
}

}  // namespace vorn
