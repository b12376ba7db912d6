/*
 * Answers a scrape in one pass: gather the registry, choose format and compression from the
 * request headers, encode the families into one string and compress that at the end. Assemble does
 * this on the calling thread. Start copies the handler and the request into a job for the
 * process-wide ScrapeWorkers queue, and operator() adds a wait bounded by the timeout. A family
 * that fails or a failed compression degrades the answer instead of ending it. Scrapes share the
 * queue with its workers and the log throttle.
 */
#include "metrics/handler.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log_throttle.h"
#include "metric_family.pb.h"

namespace vorn::metrics {

namespace {

namespace pb = io::prometheus::client;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b". An empty input gives one empty piece, so
// ParseList may read parts[0] without a check.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(Trim(s.substr(0, i)));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// A weight "q=..." as in HTTP: "0" or "1", optionally followed by "." and
// up to three digits (only zeros after a "1"). Anything else ("nan", "1e0",
// ".9", "-0", "0.0001") is not a weight.
std::optional<double> ParseWeight(std::string_view v) {
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  // Whole thousandths make equal weights compare equal as doubles however they are written: "0.5"
  // and "0.500" are both 500. "0.25" adds 2 * 100 and 5 * 10 to reach 250; "1.001" reaches 1001
  // and is refused below.
  int thousandths = (v[0] - '0') * 1000;
  if (v.size() > 1) {
    if (v[1] != '.') return std::nullopt;
    int scale = 100;
    for (char c : v.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (thousandths > 1000) return std::nullopt;
  return thousandths / 1000.0;
}

// One element of a comma-separated header: a value, its parameters (names
// lower-cased, quotes removed from values) and its weight.
struct Element {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  double q = 1;

  // The first parameter of that name wins. Absent and empty look the same, and the view points
  // into this element.
  std::string_view Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

// Reads text/plain; Version="0.0.4"; q=0.5 as the value text/plain, the parameter version with
// 0.0.4, and q 0.5. A parameter without "=" is ignored, but a malformed weight drops the whole
// element, which would otherwise count with the default weight of 1.
std::vector<Element> ParseList(std::string_view header) {
  std::vector<Element> out;
  for (std::string_view item : Split(header, ',')) {
    if (item.empty()) continue;
    auto parts = Split(item, ';');
    Element e;
    e.value = Lower(parts[0]);
    if (e.value.empty()) continue;
    bool ok = true;
    for (size_t i = 1; i < parts.size(); ++i) {
      size_t eq = parts[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = Lower(Trim(parts[i].substr(0, eq)));
      std::string_view val = Trim(parts[i].substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (key == "q") {
        auto q = ParseWeight(val);
        if (!q) ok = false;
        else e.q = *q;
        continue;
      }
      e.params.emplace_back(std::move(key), std::string(val));
    }
    if (ok) out.push_back(std::move(e));
  }
  return out;
}

// "error getting writer" is caused by what a client sends: the first lines
// of a burst, then one a minute.
log::Throttle& WriterErrorThrottle() {
  // One object for the whole process: the burst is shared by all clients, not granted to each.
  static log::Throttle throttle(std::chrono::minutes(1), kWriterErrorBurst);
  return throttle;
}

// The type selects both the family's tag and the value submessage of its metrics, so a new Type
// needs a case in both switches.
pb::MetricFamily ToProto(const FamilySnapshot& f) {
  pb::MetricFamily mf;
  mf.set_name(f.name);
  mf.set_help(f.help);
  switch (f.type) {
    case Type::kCounter: mf.set_type(pb::COUNTER); break;
    case Type::kGauge: mf.set_type(pb::GAUGE); break;
    case Type::kUntyped: mf.set_type(pb::UNTYPED); break;
  }
  for (const Sample& s : f.samples) {
    pb::Metric* m = mf.add_metric();
    for (const LabelPair& l : s.labels) {
      pb::LabelPair* lp = m->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    switch (f.type) {
      case Type::kCounter: m->mutable_counter()->set_value(s.value); break;
      case Type::kGauge: m->mutable_gauge()->set_value(s.value); break;
      case Type::kUntyped: m->mutable_untyped()->set_value(s.value); break;
    }
  }
  return mf;
}

// Appends one checked family in `format`.
Error Encode(std::string& out, const FamilySnapshot& f, Format format) {
  if (format == Format::kText) {
    AppendText(out, f);
    return {};
  }
  pb::MetricFamily mf = ToProto(f);
  switch (format) {
    case Format::kProtoDelimited: {
      // Serialized apart and appended only on success, so a failure leaves no partial message in
      // out. The length written in front of each message tells a reader where the next one begins.
      std::string msg;
      google::protobuf::io::StringOutputStream stream(&msg);
      if (!google::protobuf::util::SerializeDelimitedToZeroCopyStream(mf, &stream)) {
        return Error::New(fmt::format("cannot serialize family {}", Quote(f.name)));
      }
      out += msg;
      return {};
    }
    case Format::kProtoText:
    case Format::kProtoCompactText: {
      google::protobuf::TextFormat::Printer printer;
      printer.SetSingleLineMode(format == Format::kProtoCompactText);
      std::string msg;
      if (!printer.PrintToString(mf, &msg)) {
        return Error::New(fmt::format("cannot print family {}", Quote(f.name)));
      }
      // Single-line printing leaves a blank at the end; a newline takes its place, so that each
      // family is one line.
      if (format == Format::kProtoCompactText) {
        while (!msg.empty() && msg.back() == ' ') msg.pop_back();
        msg.push_back('\n');
      }
      out += msg;
      return {};
    }
    case Format::kText: break;
  }
  return {};
}

Response PlainResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(kPlainText)}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

Format NegotiateFormat(std::string_view accept) {
  std::vector<Element> ranges = ParseList(accept);
  auto wildcards = [](const Element& e) {
    return static_cast<int>(e.value.starts_with("*/")) + static_cast<int>(e.value.ends_with("/*"));
  };
  // Stable, so ranges equal in weight and wildcards stay in the client's order.
  std::stable_sort(ranges.begin(), ranges.end(), [&](const Element& a, const Element& b) {
    if (a.q != b.q) return a.q > b.q;
    return wildcards(a) < wildcards(b);
  });
  // A range with an unsupported encoding or version does not end the search. With
  // "text/plain;q=0.5" beside a delimited protobuf range of weight 0.7, the heavier one is reached
  // first and gives kProtoDelimited.
  for (const Element& e : ranges) {
    if (e.q <= 0) continue;
    if (e.value == "application/vnd.google.protobuf" && e.Param("proto") == "io.prometheus.client.MetricFamily") {
      std::string_view enc = e.Param("encoding");
      if (enc == "delimited") return Format::kProtoDelimited;
      if (enc == "text") return Format::kProtoText;
      if (enc == "compact-text") return Format::kProtoCompactText;
    }
    if (e.value == "text/plain") {
      std::string_view version = e.Param("version");
      if (version.empty() || version == "0.0.4") return Format::kText;
    }
  }
  return Format::kText;
}

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
             "escaping=underscores";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
             "escaping=underscores";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; "
             "escaping=underscores";
    case Format::kText: break;
  }
  return "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
}

std::expected<Encoding, Error> NegotiateEncoding(std::string_view accept_encoding) {
  std::vector<Element> specs = ParseList(accept_encoding);
  // The order settles ties: a later offer must beat best_q strictly, so "gzip, identity" keeps
  // identity.
  constexpr std::pair<std::string_view, Encoding> kOffers[] = {{"identity", Encoding::kIdentity},
                                                               {"gzip", Encoding::kGzip}};
  Encoding best = Encoding::kIdentity;
  // Starts below the lowest weight, so that -1 after the loops means no match, which leaves
  // identity, and 0 means that the best match is a refusal. "br" ends at -1, "*;q=0" at 0, and
  // "gzip;q=0.5, identity;q=0.2" at 0.5 with gzip.
  double best_q = -1;
  for (const auto& [name, enc] : kOffers) {
    for (const Element& s : specs) {
      if (s.q > best_q && (s.value == "*" || s.value == name)) {
        best_q = s.q;
        best = enc;
      }
    }
  }
  if (best_q == 0) {
    return std::unexpected(Error::New(
        fmt::format("no offered content encoding (identity, gzip) is acceptable to {}", Quote(accept_encoding))));
  }
  return best;
}

std::expected<std::string, Error> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return std::unexpected(Error::New(fmt::format("gzip: init failed ({})", rc)));
  // A single deflate call has to finish the stream, so the buffer takes zlib's upper bound for
  // this input plus some spare bytes.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Released before the result is tested, so that both paths free the state. With Z_FINISH, only
  // Z_STREAM_END means a complete stream; Z_OK would mean that output space ran out.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(Error::New(fmt::format("gzip: deflate failed ({})", rc)));
  return out;
}

// The registry must not be null, as Assemble dereferences it.
ExpositionHandler::ExpositionHandler(std::shared_ptr<const Registry> registry, HandlerOpts opts)
    : registry_(std::move(registry)), opts_(opts) {}

Response ExpositionHandler::Assemble(const Request& request) const {
  StdLogAdapter logger;
  Error gather_err;
  std::vector<FamilySnapshot> families = registry_->Gather(&gather_err);
  if (gather_err) {
    logger.Println("error gathering metrics:", gather_err);
    // With at least one family the scrape goes on; with none the client gets a plain-text 500,
    // before any negotiation.
    if (families.empty()) {
      return PlainResponse(500, "An error has occurred while serving metrics:\n\n" + gather_err.message());
    }
  }

  Format format = NegotiateFormat(request.accept);
  // Stays in force when negotiation fails, so an unacceptable Accept-Encoding costs at most a log
  // line and not the scrape.
  Encoding encoding = Encoding::kIdentity;
  if (auto enc = NegotiateEncoding(request.accept_encoding)) {
    encoding = *enc;
  } else if (auto d = WriterErrorThrottle().Allow(); d.allowed) {
    // Any client can ask for this with every request.
    logger.Println("error getting writer", Error::New(enc.error().message() + log::MoreSuffix(d.suppressed)));
  }

  std::string body;
  for (const FamilySnapshot& f : families) {
    // The text branch of Encode reports no error, so a family that fails the check has to be
    // stopped before any of it is in body.
    Error err = CheckFamily(f);
    // Encode appends only a family it encoded completely.
    if (!err) err = Encode(body, f, format);
    if (err) logger.Println("error encoding and sending metric family:", err);
  }

  Response r;
  r.headers.emplace_back("Content-Type", std::string(ContentType(format)));
  if (encoding == Encoding::kGzip) {
    auto gz = Gzip(body);
    if (gz) {
      // Set only once compression has succeeded; on failure body is untouched and goes out
      // uncompressed without this header.
      r.headers.emplace_back("Content-Encoding", "gzip");
      body = std::move(*gz);
    } else {
      logger.Println("error getting writer", gz.error());
    }
  }
  r.body = std::move(body);
  return r;
}

namespace {

// The fixed set of scrape workers. Never destroyed: workers may be busy
// while the process exits.
class ScrapeWorkers {
 public:
  static ScrapeWorkers& Instance() {
    static ScrapeWorkers* w = new ScrapeWorkers();
    return *w;
  }

  // Holds mu_ throughout, so concurrent callers together start no more than kScrapeWorkers
  // threads. A new worker blocks on its first lock in Run until this call is over.
  bool Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    // Start the workers that are missing; a thread that cannot be created
    // now (a task or pid limit) is tried again with a later scrape.
    while (running_ < kScrapeWorkers) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      // Counted only once the thread exists. Workers do not leave Run, so the count never goes
      // down.
      ++running_;
    }
    // One running worker is enough to accept a job. jobs_ holds only waiting jobs: with both
    // workers busy, 1024 more can wait and the next is refused.
    if (running_ == 0 || jobs_.size() >= kScrapeQueueLimit) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The predicate covers spurious wake-ups and jobs that were queued before this worker began
      // to wait.
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked; otherwise one scrape would block Post and the other worker until it
      // ended.
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job that cannot finish (out of memory) loses its answer; its
        // caller's timeout answers for it.
      }
      // Destroys the captured handler, request and callback while unlocked, so their destructors
      // run outside the lock and an idle worker keeps nothing alive.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int running_ = 0;
};

}  // namespace

bool ExpositionHandler::Start(const Request& request, std::function<void(Response)> done) const {
  // The job holds the handler (and so the registry) and the request by
  // value: it may outlive the caller's interest in it.
  return ScrapeWorkers::Instance().Post([self = *this, request, done = std::move(done)] {
    // The callback runs on the worker too, so a slow one ties up one of the few scrape threads.
    done(self.Assemble(request));
  });
}

Response ExpositionHandler::TimeoutResponse() const {
  return PlainResponse(503, fmt::format("Exceeded configured timeout of {}.\n", FormatDuration(opts_.timeout)));
}

Response ExpositionHandler::ServiceBusy() {
  return PlainResponse(503, "Service Unavailable: no resources to serve metrics now; try again.\n");
}

Response ExpositionHandler::operator()(const Request& request) const {
  // Shared by the caller and the job, since either may finish first. After a timeout the caller's
  // stack frame is gone; the late answer is stored here and freed with the last reference.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Response> response;
  };
  auto pending = std::make_shared<Pending>();
  bool started = Start(request, [pending](Response r) {
    std::lock_guard lock(pending->mu);
    pending->response = std::move(r);
    pending->cv.notify_all();
  });
  if (!started) return ServiceBusy();
  std::unique_lock lock(pending->mu);
  // The predicate is tested before waiting, so an answer that arrived since Start is taken at
  // once. A job that threw never sets response and ends here as a timeout.
  if (!pending->cv.wait_for(lock, opts_.timeout, [&] { return pending->response.has_value(); })) {
    return TimeoutResponse();
  }
  return std::move(*pending->response);
}

ExpositionHandler Handler() {
  // The process-wide registry is never freed: a non-owning pointer.
  return ExpositionHandler(std::shared_ptr<const Registry>(std::shared_ptr<void>(), &ProcessRegistry()));
}

}  // namespace vorn::metrics
