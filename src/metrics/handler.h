// The exposition handler: renders the registry for one scrape. It knows
// nothing of sockets; the HTTP endpoint hands it the request fields it
// needs and writes back the response it returns.
//
// Every request gathers the registry afresh and assembles the whole answer
// in memory: the format chosen from Accept (Prometheus text 0.0.4 or the
// delimited, text or compact-text protocol-buffer encodings of
// io.prometheus.client.MetricFamily), the compression chosen from
// Accept-Encoding (identity or gzip). Collection failures are logged and
// what could be gathered is served; a family that cannot be encoded is
// logged and skipped. The whole request is bounded by a timeout.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/log.h"
#include "metrics/registry.h"

namespace vorn::metrics {

// Writes the handler's and the endpoint's lines through the process logger:
// "metrics:" and then each value in its ordinary text form (an error as its
// message, a duration in the compact form), separated by single blanks.
struct StdLogAdapter {
  template <typename... Args>
  void Println(const Args&... values) const;
};

struct Request {
  std::string method;           // any method is answered alike
  std::string accept;           // the Accept header; empty when absent
  std::string accept_encoding;  // the Accept-Encoding header; empty when absent
};

struct Response {
  int status = 200;
  // Content-Type always; Content-Encoding with gzip. Content-Length is the
  // transport's business.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header by exact name; empty when absent.
  std::string_view Header(std::string_view name) const;
};

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

// NegotiateFormat and NegotiateEncoding are pure functions over the header
// text: safe to call on any input, from any thread.

// The format an Accept header asks for. Media ranges are tried by weight
// (a wildcard after a specific type of the same weight; ranges of weight 0
// never); the text format is the default and the answer to anything else.
Format NegotiateFormat(std::string_view accept);
// The Content-Type of a format, with "; escaping=underscores".
std::string_view ContentType(Format format);

enum class Encoding { kIdentity, kGzip };

// The offer ("identity" or "gzip") that Accept-Encoding gives the highest
// weight; "*" matches both, identity wins ties and an absent or empty
// header. Fails when the highest weight is 0.
std::expected<Encoding, Error> NegotiateEncoding(std::string_view accept_encoding);

// A gzip stream of `data` at zlib's default level.
std::expected<std::string, Error> Gzip(std::string_view data);

// "metrics: error getting writer ..." lines (caused by a client's
// Accept-Encoding) written before the throttle holds them to one a minute,
// each then ending "(+N more since the last line)".
inline constexpr int kWriterErrorBurst = 10;

struct HandlerOpts {
  // Bound on one request; past it the client gets status 503.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};

// The threads that assemble scrapes: kScrapeWorkers of them for the whole
// process, started on first use, whatever the load. At most
// kScrapeQueueLimit scrapes wait for a worker; past that a scrape is
// refused rather than queued.
inline constexpr int kScrapeWorkers = 2;
inline constexpr std::size_t kScrapeQueueLimit = 1024;

class ExpositionHandler {
 public:
  explicit ExpositionHandler(std::shared_ptr<const Registry> registry, HandlerOpts opts = {});

  // Starts assembling the answer to one scrape on a scrape worker and
  // returns at once; `done` is called on that worker with the answer. False
  // when no worker can take it (none could be started, or the queue is
  // full): `done` is then never called. The caller enforces the timeout (see
  // TimeoutResponse); the work of an abandoned scrape finishes on its worker
  // and its answer is simply not used. Thread-safe.
  bool Start(const Request& request, std::function<void(Response)> done) const;

  // The answer to one scrape, bounded by the timeout: assembled on a scrape
  // worker while the caller waits; when it has not finished in time the
  // answer is TimeoutResponse() and the work finishes in the background,
  // its result discarded. When no worker can take it, 503 ServiceBusy().
  // Thread-safe; any number of calls may run at once. Blocks the caller for
  // up to the timeout.
  Response operator()(const Request& request) const;

  // The same answer without the bound, on the calling thread.
  Response Assemble(const Request& request) const;

  // Status 503 "Exceeded configured timeout of <timeout>.\n".
  Response TimeoutResponse() const;
  // Status 503 for a scrape that could not be started for lack of resources.
  static Response ServiceBusy();

  std::chrono::nanoseconds timeout() const { return opts_.timeout; }

 private:
  std::shared_ptr<const Registry> registry_;
  HandlerOpts opts_;
};

// The exposition handler over the process-wide registry with a 10 s bound.
// Each call builds a new handler.
ExpositionHandler Handler();

// ---------------------------------------------------------------------------

namespace detail {
inline void AppendLogValue(std::string& out, std::string_view s) { out += s; }
inline void AppendLogValue(std::string& out, const Error& e) { out += e.message(); }
template <typename Rep, typename Period>
void AppendLogValue(std::string& out, std::chrono::duration<Rep, Period> d) {
  out += FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <typename T>
  requires std::is_arithmetic_v<T>
void AppendLogValue(std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
}  // namespace detail

template <typename... Args>
void StdLogAdapter::Println(const Args&... values) const {
  std::string line = "metrics:";
  ((line.push_back(' '), detail::AppendLogValue(line, values)), ...);
  log::Print(line);
}

}  // namespace vorn::metrics
