// A scrape of the full process registry: the runtime and process
// collectors plus families shaped like the relay's (plain counters and
// gauges, preheated counter families with a handful of reasons).
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "metrics/collectors.h"
#include "metrics/handler.h"

namespace vorn::metrics {
namespace {

// Google Benchmark may enter a benchmark function several times while it settles on an iteration
// count, and the registry is shared by the whole process. The once flag registers the families a
// single time, whichever benchmark runs first or alone under a filter.
void Setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    Init();
    // Values run from 0 to 19000 in steps of 1000, so the samples differ in digit count.
    for (int i = 0; i < 20; ++i) {
      MustNewCounter({.name = "qel_vorn_bench_counter_" + std::to_string(i) + "_total", .help = "A counter."})
          .Add(static_cast<std::uint64_t>(i) * 1000);
    }
    // Gauge 3 holds 4.5 and gauge 4 holds 6, which mixes fractional and whole values.
    for (int i = 0; i < 6; ++i) {
      MustNewGauge({.name = "qel_vorn_bench_gauge_" + std::to_string(i), .help = "A gauge."}).Set(i * 1.5);
    }
    // Six families with five reasons each give 30 labelled series, none of them incremented here.
    for (int i = 0; i < 6; ++i) {
      MustPreheatCounterVec({.name = "qel_vorn_bench_drops_" + std::to_string(i) + "_total", .help = "Drops."},
                            "reason", {"rate_limited", "too_short", "bad_magic", "queue_full", "no_such_peer"});
    }
  });
}

// Registration and building the handler come before the loop, so neither is timed.
void Scrape(benchmark::State& state, Request req) {
  Setup();
  ExpositionHandler handler = Handler();
  size_t bytes = 0;
  for (auto _ : state) {
    Response r = handler.Assemble(req);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  // A plain counter, not a rate or a sum: it reports the body size of the last scrape.
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ScrapeText(benchmark::State& state) { Scrape(state, {"GET", "", ""}); }
void BM_ScrapeTextGzip(benchmark::State& state) { Scrape(state, {"GET", "", "gzip"}); }
void BM_ScrapeProtoDelimited(benchmark::State& state) {
  Scrape(state, {"GET", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", ""});
}
void BM_ScrapeProtoDelimitedGzip(benchmark::State& state) {
  Scrape(state,
         {"GET", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", "gzip"});
}

// The bounded call the endpoint makes: the same work on a thread of its own.
void BM_ScrapeTextBounded(benchmark::State& state) {
  Setup();
  ExpositionHandler handler = Handler();
  for (auto _ : state) {
    // Goes through the call operator instead of Assemble; compared with BM_ScrapeText, which sends
    // the same request, it shows what the extra thread costs.
    Response r = handler({"GET", "", ""});
    benchmark::DoNotOptimize(r);
  }
}

void BM_Gather(benchmark::State& state) {
  Setup();
  size_t families = 0;
  for (auto _ : state) {
    // Collects the families without encoding a response body.
    auto fs = ProcessRegistry().Gather(nullptr);
    families = fs.size();
    benchmark::DoNotOptimize(fs);
  }
  state.counters["families"] = static_cast<double>(families);
}

BENCHMARK(BM_Gather);
BENCHMARK(BM_ScrapeText);
BENCHMARK(BM_ScrapeTextGzip);
BENCHMARK(BM_ScrapeProtoDelimited);
BENCHMARK(BM_ScrapeProtoDelimitedGzip);
BENCHMARK(BM_ScrapeTextBounded);

}  // namespace
}  // namespace vorn::metrics
