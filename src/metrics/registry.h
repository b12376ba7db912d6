// The process-wide metric registry and the metric types the program uses.
//
// Families are registered once (at process initialisation) and live for the
// life of the process; the objects the constructors return are never freed,
// so references to them may be kept anywhere. Counter and gauge updates are
// lock-free atomics, safe from any thread. Selecting a labelled child takes
// the family's lock and may allocate on first use: hot paths keep a
// reference to the child instead. Gathering is thread-safe and may run
// concurrently with updates; each value is read at the moment it is
// collected.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorn::metrics {

enum class Type { kCounter, kGauge, kUntyped };

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// One series of a gathered family.
struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;
};

// A family as gathered for exposition.
struct FamilySnapshot {
  std::string name;
  std::string help;
  Type type = Type::kUntyped;
  std::vector<Sample> samples;
};

// What a collector promises to expose: checked at registration.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;  // variable labels, then constant labels
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current families to `out`. A failing collector may still
  // append what it could and reports the failure.
  virtual Error Collect(std::vector<FamilySnapshot>& out) const = 0;
};

class Registry {
 public:
  // Fails for an invalid metric or label name, for a family already
  // registered under the same name and labels, and for a name registered
  // earlier with another help text or other label names.
  Error Register(std::shared_ptr<const Collector> collector);

  // Every family of every collector, sorted by name, each family's series
  // sorted by their labels and each series' labels sorted by name. A family
  // without any series is left out. `err` receives the failures of
  // collectors that could not collect (one per line); the families that
  // could be collected are still returned. `err` may be null.
  std::vector<FamilySnapshot> Gather(Error* err) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::map<std::string, Desc> descs_;  // by name
};

// The process-wide registry. No other registry is served.
Registry& ProcessRegistry();

// Declaration record of a family. The program leaves namespace_, subsystem
// and const_labels empty and writes the whole family name into `name`.
// Every field has a default, so designated initializers may name only the
// fields they set: {.name = "qel_vorn_x_total", .help = "..."}.
struct Opts {
  std::string namespace_{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  std::vector<LabelPair> const_labels{};
};
std::string FullName(const Opts& opts);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__" (reserved).
bool ValidLabelName(std::string_view name);

// A value that only goes up. Sharded per thread so that threads updating
// one counter at once do not contend on one cache line.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { Shard().fetch_add(1, std::memory_order_relaxed); }
  void Add(std::uint64_t n) { Shard().fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const;

 private:
  static constexpr int kShards = 8;
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> v{0};
  };
  std::atomic<std::uint64_t>& Shard();
  std::array<Cell, kShards> cells_;
};

// A value that can be set, increased and decreased.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// A counter family with variable labels. A child is created at 0 the first
// time its label values are used.
class CounterVec {
 public:
  CounterVec(Opts opts, std::vector<std::string> label_names);
  CounterVec(const CounterVec&) = delete;
  CounterVec& operator=(const CounterVec&) = delete;

  // One value per label name, in order. Aborts the process on a wrong count
  // (a programming error).
  Counter& WithLabelValues(std::initializer_list<std::string_view> values);

  const Opts& opts() const { return opts_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  void Collect(std::vector<FamilySnapshot>& out) const;

 private:
  Opts opts_;
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> children_;
};

// Constructors over the process-wide registry. Each makes the metric,
// registers it and returns it; a registration failure aborts the process
// with the registry's error on standard error.
Counter& MustNewCounter(Opts opts);
Gauge& MustNewGauge(Opts opts);
CounterVec& MustNewCounterVec(Opts opts, std::vector<std::string> label_names);
// A family with exactly one variable label whose listed values exist at 0
// from the start, selected in the order given.
CounterVec& MustPreheatCounterVec(Opts opts, std::string label_name,
                                  std::initializer_list<std::string_view> values);

// Registers `collector` in the process-wide registry or aborts the process
// with the registry's error on standard error.
void MustRegister(std::shared_ptr<const Collector> collector);

// Whether a gathered family can be exposed: a valid metric name, at least
// one series, and valid, distinct label names in every series. The
// exposition handler skips (and logs) a family that fails this check rather
// than write a broken exposition.
Error CheckFamily(const FamilySnapshot& family);

// Prometheus text exposition format 0.0.4 of the given families, written as
// given (callers check them with CheckFamily first).
std::string RenderText(const std::vector<FamilySnapshot>& families);
// Appends one family in the text format.
void AppendText(std::string& out, const FamilySnapshot& family);

}  // namespace vorn::metrics
