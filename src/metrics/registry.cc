/*
 * Keeps the registered collectors and turns them into a sorted snapshot for each scrape. The
 * MustNew functions build a collector, register it in the process-wide registry and return a
 * reference to the metric inside it, which the program then updates directly. Register checks the
 * descriptors; Gather later calls Collect on the collectors and puts families, samples and labels
 * in a fixed order. A Counter is split into cells chosen by thread number, and Value adds them up.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"

namespace vorn::metrics {

namespace {

std::atomic<unsigned> next_thread_index{0};

// A thread takes its number on its first call and keeps it. Relaxed order is enough, since nothing
// but the number itself depends on the increment.
unsigned ThreadIndex() {
  thread_local unsigned idx = next_thread_index.fetch_add(1, std::memory_order_relaxed);
  return idx;
}

[[noreturn]] void Abort(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  // abort need not flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::vector<LabelPair> ConstLabelsSorted(const Opts& opts) {
  std::vector<LabelPair> v = opts.const_labels;
  std::sort(v.begin(), v.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return v;
}

// The metric is a public member so that MustNewCounter can hand out a reference to it. Scrapes
// read opts_ without a lock, which holds as long as it is not changed after construction.
class CounterCollector final : public Collector {
 public:
  explicit CounterCollector(Opts opts) : opts_(std::move(opts)) {}
  std::vector<Desc> Describe() const override {
    Desc d{FullName(opts_), opts_.help, {}};
    for (const auto& l : opts_.const_labels) d.label_names.push_back(l.name);
    return {d};
  }
  Error Collect(std::vector<FamilySnapshot>& out) const override {
    out.push_back({FullName(opts_), opts_.help, Type::kCounter,
                   {Sample{ConstLabelsSorted(opts_), static_cast<double>(counter.Value())}}});
    return {};
  }
  Counter counter;

 private:
  Opts opts_;
};

class GaugeCollector final : public Collector {
 public:
  explicit GaugeCollector(Opts opts) : opts_(std::move(opts)) {}
  std::vector<Desc> Describe() const override {
    Desc d{FullName(opts_), opts_.help, {}};
    for (const auto& l : opts_.const_labels) d.label_names.push_back(l.name);
    return {d};
  }
  Error Collect(std::vector<FamilySnapshot>& out) const override {
    out.push_back({FullName(opts_), opts_.help, Type::kGauge, {Sample{ConstLabelsSorted(opts_), gauge.Value()}}});
    return {};
  }
  Gauge gauge;

 private:
  Opts opts_;
};

class CounterVecCollector final : public Collector {
 public:
  CounterVecCollector(Opts opts, std::vector<std::string> labels) : vec(std::move(opts), std::move(labels)) {}
  std::vector<Desc> Describe() const override {
    // Variable and constant labels go into one list, so Register also refuses a name that occurs
    // in both.
    Desc d{FullName(vec.opts()), vec.opts().help, vec.label_names()};
    for (const auto& l : vec.opts().const_labels) d.label_names.push_back(l.name);
    return {d};
  }
  Error Collect(std::vector<FamilySnapshot>& out) const override {
    vec.Collect(out);
    return {};
  }
  CounterVec vec;
};

}  // namespace

// Tests ASCII ranges, so the locale has no influence. A digit may not come first: "a1" passes and
// "1a" does not.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  // Prometheus reserves the prefix "__" for internal use. Unlike a metric name, a label name may
  // not hold a colon.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Joins the non-empty parts: namespace "a", an empty subsystem and name "b_total" give
// "a_b_total", without a doubled underscore.
std::string FullName(const Opts& opts) {
  std::string out;
  for (const std::string* part : {&opts.namespace_, &opts.subsystem, &opts.name}) {
    if (part->empty()) continue;
    if (!out.empty()) out.push_back('_');
    out += *part;
  }
  return out;
}

namespace {

std::vector<std::string> SortedLabelNames(const Desc& d) {
  std::vector<std::string> v = d.label_names;
  std::sort(v.begin(), v.end());
  return v;
}

// Compares by position, name before value, so both lists must already be sorted by name; Gather
// sees to that first. A list that is a prefix of the other sorts before it.
bool LabelsLess(const std::vector<LabelPair>& a, const std::vector<LabelPair>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const LabelPair& x, const LabelPair& y) {
                                        if (x.name != y.name) return x.name < y.name;
                                        return x.value < y.value;
                                      });
}

}  // namespace

Error Registry::Register(std::shared_ptr<const Collector> collector) {
  // Called before the lock is taken, so the collector's own code does not run under mu_.
  std::vector<Desc> descs = collector->Describe();
  std::lock_guard lock(mu_);
  // Names met earlier in this call, pointing into descs. Nothing is stored until the loop has
  // passed all descriptors, so a refused collector leaves the registry as it was.
  std::map<std::string, const Desc*> batch;
  for (const Desc& d : descs) {
    if (!ValidMetricName(d.name)) return Error::New(fmt::format("{} is not a valid metric name", Quote(d.name)));
    std::vector<std::string> labels = SortedLabelNames(d);
    for (size_t i = 0; i < labels.size(); ++i) {
      if (!ValidLabelName(labels[i]))
        return Error::New(fmt::format("{} is not a valid label name for metric {}", Quote(labels[i]), Quote(d.name)));
      // Sorting has put equal names side by side, so comparing neighbours is enough.
      if (i > 0 && labels[i] == labels[i - 1])
        return Error::New(fmt::format("duplicate label name {} for metric {}", Quote(labels[i]), Quote(d.name)));
    }
    const Desc* earlier = nullptr;
    if (auto it = descs_.find(d.name); it != descs_.end()) earlier = &it->second;
    if (auto it = batch.find(d.name); it != batch.end()) earlier = it->second;
    // Must follow the lookups; before them, each descriptor would find itself and count as a
    // duplicate.
    batch.emplace(d.name, &d);
    if (earlier == nullptr) continue;
    // A repeated name is refused either way; this comparison only chooses the message.
    if (earlier->help == d.help && SortedLabelNames(*earlier) == labels)
      return Error::New(fmt::format("duplicate metrics collector registration attempted: {}", Quote(d.name)));
    return Error::New(fmt::format(
        "a previously registered descriptor with the same fully-qualified name {} has different label "
        "names or a different help string",
        Quote(d.name)));
  }
  for (const Desc& d : descs) descs_.emplace(d.name, d);
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<FamilySnapshot> Registry::Gather(Error* err) const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the collectors alive while Collect runs unlocked, so a slow one
    // does not hold up Register.
    collectors = collectors_;
  }
  std::vector<FamilySnapshot> out;
  std::string errors;
  Error first;
  for (const auto& c : collectors) {
    // A failure does not stop the other collectors, and what this one appended before failing is
    // kept.
    Error e = c->Collect(out);
    if (e) {
      if (!first) first = e;
      if (!errors.empty()) errors += "\n";
      errors += e.message();
    }
  }
  // A CounterVec without children still appends its family; it is dropped here.
  std::erase_if(out, [](const FamilySnapshot& f) { return f.samples.empty(); });
  for (FamilySnapshot& f : out) {
    for (Sample& s : f.samples) {
      std::sort(s.labels.begin(), s.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    }
    std::stable_sort(f.samples.begin(), f.samples.end(),
                     [](const Sample& a, const Sample& b) { return LabelsLess(a.labels, b.labels); });
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  // After a single failure errors equals its message, and the collector's own Error is handed
  // back; several are joined by newlines into a new one. Success overwrites err with an empty
  // Error.
  if (err != nullptr) {
    *err = first ? (errors == first.message() ? first : Error::New(errors)) : Error();
  }
  return out;
}

Registry& ProcessRegistry() {
  static Registry* r = new Registry();
  return *r;
}

std::uint64_t Counter::Value() const {
  std::uint64_t sum = 0;
  for (const Cell& c : cells_) sum += c.v.load(std::memory_order_relaxed);
  return sum;
}

// Threads whose numbers are equal modulo kShards share a cell; the cell is atomic, so no increment
// is lost.
std::atomic<std::uint64_t>& Counter::Shard() { return cells_[ThreadIndex() % kShards].v; }

CounterVec::CounterVec(Opts opts, std::vector<std::string> label_names)
    : opts_(std::move(opts)), label_names_(std::move(label_names)) {}

Counter& CounterVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  // A wrong count is a programming error and ends the process. Collect depends on this check when
  // it pairs values[i] with label_names_[i].
  if (values.size() != label_names_.size()) {
    Abort(Error::New(fmt::format("inconsistent label cardinality for {}: expected {} label values but got {}",
                                 Quote(FullName(opts_)), label_names_.size(), values.size())));
  }
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lock(mu_);
  // New values insert an empty pointer, which the next line fills. The counter lives on the heap,
  // so the returned reference stays valid while children_ grows and is used without mu_.
  auto& slot = children_[std::move(key)];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

void CounterVec::Collect(std::vector<FamilySnapshot>& out) const {
  FamilySnapshot f{FullName(opts_), opts_.help, Type::kCounter, {}};
  std::vector<LabelPair> consts = ConstLabelsSorted(opts_);
  std::lock_guard lock(mu_);
  f.samples.reserve(children_.size());
  for (const auto& [values, counter] : children_) {
    Sample s;
    for (size_t i = 0; i < values.size(); ++i) s.labels.push_back({label_names_[i], values[i]});
    s.labels.insert(s.labels.end(), consts.begin(), consts.end());
    std::sort(s.labels.begin(), s.labels.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    s.value = static_cast<double>(counter->Value());
    f.samples.push_back(std::move(s));
  }
  out.push_back(std::move(f));
}

void MustRegister(std::shared_ptr<const Collector> collector) {
  Error err = ProcessRegistry().Register(std::move(collector));
  if (err) Abort(err);
}

Counter& MustNewCounter(Opts opts) {
  auto c = std::make_shared<CounterCollector>(std::move(opts));
  // Taken before the move, which leaves c null. The registry's shared pointer then keeps the
  // counter alive, and a refused registration aborts, so the caller gets a registered counter.
  Counter& ref = c->counter;
  MustRegister(std::move(c));
  return ref;
}

Gauge& MustNewGauge(Opts opts) {
  auto g = std::make_shared<GaugeCollector>(std::move(opts));
  Gauge& ref = g->gauge;
  MustRegister(std::move(g));
  return ref;
}

CounterVec& MustNewCounterVec(Opts opts, std::vector<std::string> label_names) {
  auto v = std::make_shared<CounterVecCollector>(std::move(opts), std::move(label_names));
  CounterVec& ref = v->vec;
  MustRegister(std::move(v));
  return ref;
}

CounterVec& MustPreheatCounterVec(Opts opts, std::string label_name,
                                  std::initializer_list<std::string_view> values) {
  CounterVec& vec = MustNewCounterVec(std::move(opts), {std::move(label_name)});
  // Creates each child now, so its series is there from the first scrape and not only after its
  // first event. A repeated value finds the existing child.
  for (std::string_view v : values) (void)vec.WithLabelValues({v});
  return vec;
}

}  // namespace vorn::metrics
