/*
 * Checks the Registry from registration through gathering to rendered text. Collectors declare
 * descriptors, which are validated on registration, and supply families, which Gather merges,
 * sorts and returns along with any errors. Most tests build their own Registry, but the Must
 * constructors register with the process-wide one, so metric names used with them must be unique
 * across the test program. The last test updates counters from several threads while another
 * thread gathers them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "metrics/registry.h"
#include "support/fixed_collector.h"

namespace vorn::metrics {
namespace {

using ::testing::ElementsAre;

using testing::FixedCollector;

// Builds a collector with descriptors alone, for tests that look only at the outcome of Register.
std::shared_ptr<const Collector> Described(std::vector<Desc> descs) {
  return std::make_shared<FixedCollector>(std::move(descs));
}

// Colons are allowed in metric names but not in label names, and the order of label names does not
// distinguish two descriptors. Reusing a name with the same help and labels is a duplicate;
// reusing it with different ones is a conflict with its own message.
TEST(RegistryTest, RegistrationChecks) {
  const Desc base{"vorn_x_total", "Things.", {"reason"}};
  struct Case {
    const char* what;
    std::vector<Desc> earlier;  // registered first, must succeed
    std::vector<Desc> descs;
    const char* error;  // empty: must succeed
  } cases[] = {
      {"valid names", {}, {{"a:b_c9", "h", {"_x", "y1"}}}, ""},
      {"name starting with a digit", {}, {{"9lives", "h", {}}}, R"("9lives" is not a valid metric name)"},
      {"name with a dash", {}, {{"a-b", "h", {}}}, R"("a-b" is not a valid metric name)"},
      {"empty name", {}, {{"", "h", {}}}, R"("" is not a valid metric name)"},
      {"reserved label", {}, {{"m", "h", {"__name"}}}, R"("__name" is not a valid label name for metric "m")"},
      {"label with a colon", {}, {{"m", "h", {"a:b"}}}, R"("a:b" is not a valid label name for metric "m")"},
      {"label twice", {}, {{"m", "h", {"reason", "reason"}}}, R"(duplicate label name "reason" for metric "m")"},
      {"same family again", {base}, {base}, R"(duplicate metrics collector registration attempted: "vorn_x_total")"},
      {"same labels in another order",
       {{"m", "h", {"a", "b"}}},
       {{"m", "h", {"b", "a"}}},
       R"(duplicate metrics collector registration attempted: "m")"},
      {"other help",
       {base},
       {{"vorn_x_total", "Other.", {"reason"}}},
       R"(a previously registered descriptor with the same fully-qualified name "vorn_x_total" has different label names or a different help string)"},
      {"other labels",
       {base},
       {{"vorn_x_total", "Things.", {"result"}}},
       R"(a previously registered descriptor with the same fully-qualified name "vorn_x_total" has different label names or a different help string)"},
      {"one name twice in one collector",
       {},
       {base, base},
       R"(duplicate metrics collector registration attempted: "vorn_x_total")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry per case keeps names registered by one case from colliding with the next.
    Registry r;
    if (!c.earlier.empty()) {
      ASSERT_FALSE(r.Register(Described(c.earlier)));
    }
    Error err = r.Register(Described(c.descs));
    // Success is an Error with an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(RegistryTest, FailedRegistrationLeavesNothingBehind) {
  Registry r;
  // The valid descriptor comes first, so it has already passed its checks when "bad name" fails.
  // Had it been kept, registering good_total again below would be reported as a duplicate.
  Error err = r.Register(Described({{"good_total", "h", {}}, {"bad name", "h", {}}}));
  ASSERT_TRUE(err);
  // Neither the valid descriptor nor the collector was kept.
  EXPECT_FALSE(r.Register(Described({{"good_total", "h", {}}})));
}

TEST(RegistryTest, GatherContinuesPastFailuresAndSorts) {
  Registry r;
  // Both orders are wrong on purpose. Sorting labels inside each series gives a=1,b=2 with value 5
  // and a=0,b=9 with value 6; sorting the series then puts the 6 first and the 5 second.
  FamilySnapshot partial{"z_total", "Z.", Type::kCounter, {{{{"b", "2"}, {"a", "1"}}, 5}, {{{"a", "0"}, {"b", "9"}}, 6}}};
  FamilySnapshot empty{"e_total", "E.", Type::kCounter, {}};
  ASSERT_FALSE(r.Register(std::make_shared<FixedCollector>(std::vector<Desc>{{"z_total", "Z.", {"a", "b"}}},
                                                           std::vector{partial}, Error::New("z failed"))));
  ASSERT_FALSE(r.Register(std::make_shared<FixedCollector>(std::vector<Desc>{{"y", "Y.", {}}},
                                                           std::vector<FamilySnapshot>{}, Error::New("y failed"))));
  ASSERT_FALSE(r.Register(std::make_shared<FixedCollector>(std::vector<Desc>{{"e_total", "E.", {}}},
                                                           std::vector{empty})));
  ASSERT_FALSE(r.Register(std::make_shared<FixedCollector>(
      std::vector<Desc>{{"a", "A.", {}}}, std::vector<FamilySnapshot>{{"a", "A.", Type::kGauge, {{{}, 1}}}})));

  Error err;
  auto families = r.Gather(&err);
  // Messages are joined by newlines in registration order, z before y, although families are
  // sorted by name. The z_total family is kept even though its collector failed.
  EXPECT_EQ(err.message(), "z failed\ny failed");
  // The family without series is left out; the rest is sorted by name, the
  // series by their labels, the labels by name.
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].name, "a");
  EXPECT_EQ(families[1].name, "z_total");
  ASSERT_EQ(families[1].samples.size(), 2u);
  EXPECT_THAT(families[1].samples[0].labels, ElementsAre(LabelPair{"a", "0"}, LabelPair{"b", "9"}));
  EXPECT_THAT(families[1].samples[1].labels, ElementsAre(LabelPair{"a", "1"}, LabelPair{"b", "2"}));
  EXPECT_EQ(families[1].samples[1].value, 5);

  // A single failure is passed on as it is.
  Registry one;
  Error boom = Error::New("boom");
  ASSERT_FALSE(one.Register(std::make_shared<FixedCollector>(std::vector<Desc>{{"b", "B.", {}}},
                                                             std::vector<FamilySnapshot>{}, boom)));
  // This call replaces the joined error left in err by the first registry. Is then shows that a
  // lone failure can still be matched against the original error.
  one.Gather(&err);
  EXPECT_TRUE(err.Is(boom));
  // A null pointer is allowed for callers that do not want the error.
  EXPECT_TRUE(one.Gather(nullptr).empty());
}

TEST(RegistryTest, ConstructorsExposePreheatedSeriesAtZero) {
  // The label values are given out of order and come back sorted, which is why too_short is sample
  // 2 below.
  CounterVec& drops = MustPreheatCounterVec({.name = "vorn_test_drops_total", .help = "Dropped things."}, "reason",
                                            {"rate_limited", "bad_request", "too_short"});
  Counter& total = MustNewCounter({.name = "vorn_test_things_total", .help = "Things."});
  Gauge& level = MustNewGauge({.name = "vorn_test_level", .help = "Level."});
  total.Add(41);
  total.Inc();
  level.Set(3);
  level.Dec();

  // Looks families up by name because the process-wide registry may also hold metrics from other
  // tests. The result points into the vector passed in and is valid only as long as that vector is
  // unchanged. The return type is spelled out because a pointer and nullptr would not deduce to
  // one type.
  auto find = [](const std::vector<FamilySnapshot>& fs, const std::string& name) -> const FamilySnapshot* {
    for (const auto& f : fs) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  auto families = ProcessRegistry().Gather(nullptr);
  const FamilySnapshot* d = find(families, "vorn_test_drops_total");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, Type::kCounter);
  EXPECT_EQ(d->help, "Dropped things.");
  ASSERT_EQ(d->samples.size(), 3u);
  EXPECT_THAT(d->samples[0].labels, ElementsAre(LabelPair{"reason", "bad_request"}));
  EXPECT_THAT(d->samples[1].labels, ElementsAre(LabelPair{"reason", "rate_limited"}));
  EXPECT_THAT(d->samples[2].labels, ElementsAre(LabelPair{"reason", "too_short"}));
  for (const auto& s : d->samples) EXPECT_EQ(s.value, 0);
  // 41 plus one increment makes 42; the gauge goes from 3 down to 2.
  EXPECT_EQ(find(families, "vorn_test_things_total")->samples[0].value, 42);
  EXPECT_EQ(find(families, "vorn_test_level")->samples[0].value, 2);

  // The preheated child is the one later increments reach.
  drops.WithLabelValues({"too_short"}).Inc();
  // Assigning the new snapshot invalidates d, so the family is looked up again.
  families = ProcessRegistry().Gather(nullptr);
  EXPECT_EQ(find(families, "vorn_test_drops_total")->samples[2].value, 1);
}

TEST(RegistryDeathTest, ConstructorAbortsWithTheRegistryError) {
  MustNewCounter({.name = "vorn_test_once_total", .help = "Once."});
  // EXPECT_DEATH runs its statement in a child process and matches the pattern against stderr, so
  // the abort does not end the test program. The duplicate is detected because the first counter
  // is already registered when the child starts.
  EXPECT_DEATH(MustNewCounter({.name = "vorn_test_once_total", .help = "Once."}),
               R"(duplicate metrics collector registration attempted: "vorn_test_once_total")");
  EXPECT_DEATH(MustNewGauge({.name = "bad name", .help = "x"}), R"("bad name" is not a valid metric name)");
  CounterVec& vec = MustNewCounterVec({.name = "vorn_test_pairs_total", .help = "Pairs."}, {"a", "b"});
  // Two label names need two values; a wrong count aborts instead of returning an error.
  EXPECT_DEATH(vec.WithLabelValues({"only_one"}), "inconsistent label cardinality");
}

// Help text escapes backslashes and newlines but keeps quotes, while label values escape all
// three. An empty help string produces no HELP line, as a_gauge shows. The value
// 18446744073709551615 has no exact double and rounds to 2^64, which prints as
// 1.8446744073709552e+19.
TEST(TextTest, RendersFamiliesByteForByte) {
  Registry r;
  auto counter = std::make_shared<FixedCollector>(
      std::vector<Desc>{},
      std::vector<FamilySnapshot>{
          {"b_total", "Back\\slash and\nnewline \"kept\".", Type::kCounter, {{{}, 7}}},
          {"c_total",
           "Requests.",
           Type::kCounter,
           {{{{"path", "/x"}, {"code", "500"}}, 2},
            {{{"path", "q\"uo\\te\nnl"}, {"code", "200"}}, 18446744073709551615.0}}},
          {"a_gauge", "", Type::kGauge, {{{{"zone", "eu"}}, -1.5}, {{{"zone", "us"}}, 1e-7}}},
          {"d_untyped",
           "Odd values.",
           Type::kUntyped,
           {{{{"v", "inf"}}, std::numeric_limits<double>::infinity()},
            {{{"v", "nan"}}, std::nan("")},
            {{{"v", "ninf"}}, -std::numeric_limits<double>::infinity()}}},
      });
  ASSERT_FALSE(r.Register(counter));
  EXPECT_EQ(RenderText(r.Gather(nullptr)),
            "# TYPE a_gauge gauge\n"
            "a_gauge{zone=\"eu\"} -1.5\n"
            "a_gauge{zone=\"us\"} 1e-07\n"
            "# HELP b_total Back\\\\slash and\\nnewline \"kept\".\n"
            "# TYPE b_total counter\n"
            "b_total 7\n"
            "# HELP c_total Requests.\n"
            "# TYPE c_total counter\n"
            "c_total{code=\"200\",path=\"q\\\"uo\\\\te\\nnl\"} 1.8446744073709552e+19\n"
            "c_total{code=\"500\",path=\"/x\"} 2\n"
            "# HELP d_untyped Odd values.\n"
            "# TYPE d_untyped untyped\n"
            "d_untyped{v=\"inf\"} +Inf\n"
            "d_untyped{v=\"nan\"} NaN\n"
            "d_untyped{v=\"ninf\"} -Inf\n");
}

TEST(RegistryConcurrencyTest, CountsEveryUpdateWhileGathered) {
  Registry r;
  auto vec = std::make_shared<CounterVec>(Opts{.name = "vorn_test_hits_total", .help = "Hits."},
                                          std::vector<std::string>{"who"});
  // Adapts the vector to the Collector interface so that the registry reads the very counters the
  // workers update.
  struct VecCollector final : Collector {
    std::shared_ptr<CounterVec> vec;
    std::vector<Desc> Describe() const override { return {{"vorn_test_hits_total", "Hits.", {"who"}}}; }
    Error Collect(std::vector<FamilySnapshot>& out) const override {
      vec->Collect(out);
      return {};
    }
  };
  auto collector = std::make_shared<VecCollector>();
  collector->vec = vec;
  ASSERT_FALSE(r.Register(collector));

  constexpr int kThreads = 4, kPerThread = 50000;
  std::atomic<bool> done{false};
  // Written only by the gatherer and read after it is joined, so it needs no lock.
  std::vector<double> seen;
  std::thread gatherer([&] {
    while (!done.load()) {
      for (const auto& f : r.Gather(nullptr)) {
        double sum = 0;
        for (const auto& s : f.samples) sum += s.value;
        seen.push_back(sum);
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // The reference is kept for the whole loop while other threads add and look up children, so
      // adding a child must not move existing ones.
      Counter& mine = vec->WithLabelValues({t % 2 ? "odd" : "even"});
      for (int i = 0; i < kPerThread; ++i) {
        // Odd steps use the held reference and even steps look the child up again, so both ways of
        // reaching a counter run concurrently with Gather.
        if (i % 2) {
          mine.Inc();
        } else {
          vec->WithLabelValues({"shared"}).Add(1);
        }
      }
    });
  }
  // The workers are joined before done is set, so gathering overlaps with their updates until the
  // end.
  for (auto& w : workers) w.join();
  done = true;
  gatherer.join();

  auto families = r.Gather(nullptr);
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].samples.size(), 3u);
  // Each thread makes 25000 updates to its own child and 25000 to the shared one. Two threads use
  // each of even and odd, giving 50000 apiece, and all four use shared, giving 100000.
  EXPECT_EQ(families[0].samples[0].value, kThreads * kPerThread / 4);  // even
  EXPECT_EQ(families[0].samples[1].value, kThreads * kPerThread / 4);  // odd
  EXPECT_EQ(families[0].samples[2].value, kThreads * kPerThread / 2);  // shared
  // Counters only grow and one thread takes the snapshots in turn, so a sum lower than the one
  // before it would mean an update was lost or misread.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

}  // namespace
}  // namespace vorn::metrics
