/*
 * Calls ExpositionHandler directly with a method, an Accept value and an Accept-Encoding value,
 * then checks the status, headers, body and log lines that result. Families flow from a fixed
 * collector through a Registry into the handler, which picks a format and a content encoding and
 * renders them. Helpers decode the protobuf bodies, so those encodings are compared as messages
 * and not as bytes. The timeout test swaps the fixed collector for one that blocks on a gate, and
 * the last test exercises the log adapter alone.
 */
#include "metrics/handler.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "metric_family.pb.h"
#include "support/fixed_collector.h"
#include "support/metrics_scrape.h"

namespace vorn::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FixedCollector;
using testing::LogCapture;
using namespace std::chrono_literals;
namespace pb = io::prometheus::client;

// Content types are compared as whole strings, so parameter order and the blank after each
// semicolon count. kProtoAccept spells the same media type without blanks, so echoing the
// request's Accept value would not match.
constexpr std::string_view kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr std::string_view kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
    "escaping=underscores";
constexpr std::string_view kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; escaping=underscores";
constexpr std::string_view kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; "
    "escaping=underscores";

// The order here is requests, level, drops, while kSampleText lists drops, level, requests.
// Comparing the two therefore also checks that families leave the registry sorted by name.
std::vector<FamilySnapshot> SampleFamilies() {
  return {
      {"vorn_t_requests_total", "Requests.", Type::kCounter, {{{}, 3}}},
      {"vorn_t_level", "Level.", Type::kGauge, {{{{"zone", "eu"}}, 1.5}}},
      {"vorn_t_drops_total", "Drops.", Type::kCounter, {{{{"reason", "a"}}, 0}, {{{"reason", "b"}}, 2}}},
  };
}

// Whole values print without a decimal point (3, not 3.0), and a series at 0 is still written.
constexpr std::string_view kSampleText =
    "# HELP vorn_t_drops_total Drops.\n"
    "# TYPE vorn_t_drops_total counter\n"
    "vorn_t_drops_total{reason=\"a\"} 0\n"
    "vorn_t_drops_total{reason=\"b\"} 2\n"
    "# HELP vorn_t_level Level.\n"
    "# TYPE vorn_t_level gauge\n"
    "vorn_t_level{zone=\"eu\"} 1.5\n"
    "# HELP vorn_t_requests_total Requests.\n"
    "# TYPE vorn_t_requests_total counter\n"
    "vorn_t_requests_total 3\n";

// An Error converts to true when it holds a failure, so EXPECT_FALSE asserts that registration
// worked. The collector declares no descriptors, which lets tests feed in families whose names or
// labels would be rejected if they were declared. With err set, gathering yields the families and
// the error together.
std::shared_ptr<Registry> RegistryWith(std::vector<FamilySnapshot> families, Error err = {}) {
  auto r = std::make_shared<Registry>();
  EXPECT_FALSE(r->Register(std::make_shared<FixedCollector>(std::vector<Desc>{}, std::move(families), err)));
  return r;
}

// Ends in "encoding=" so that a test can append the encoding name and then, if needed, a weight
// such as ";q=0.7".
const std::string kProtoAccept = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";

// GoogleTest builds a new fixture object for each TEST_F, so log lines do not carry over from one
// test to the next. Within one test they add up.
class HandlerTest : public ::testing::Test {
 protected:
  ExpositionHandler handler_{RegistryWith(SampleFamilies())};
  LogCapture log_;
};

TEST_F(HandlerTest, TextFormatByDefault) {
  Response r = handler_({"GET", "", ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kText);
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  EXPECT_EQ(r.body, kSampleText);
  EXPECT_TRUE(log_.Lines().empty());
}

// Identity comes first in the offer and wins ties: "gzip, identity" weighs 1 against 1 and stays
// plain, while 0.6 for gzip against 0.5 for identity compresses. A wildcard supplies the weight of
// a coding that is not named, so "*;q=0.5, gzip" gives identity 0.5 and gzip 1.
TEST_F(HandlerTest, NegotiatesTheContentEncoding) {
  const std::string writer_error = "metrics: error getting writer no offered content encoding (identity, gzip) is "
                                   "acceptable to ";
  // writer_error marks headers that refuse a coding and leave no acceptable one. Malformed
  // elements drop out before that decision: "gzip;q=1e-305, identity;q=0" shrinks to a refusal of
  // identity and logs an error, while "gzip;q=nan" shrinks to nothing and is served plain without
  // one.
  struct Case {
    std::string accept_encoding;
    bool gzip;
    bool writer_error;
  } cases[] = {
      {"", false, false},
      {"gzip", true, false},
      {"GZIP", true, false},
      {"gzip, identity", false, false},
      {"identity, gzip", false, false},
      {"gzip;q=1.0, identity;q=0.5", true, false},
      {"identity;q=0.5, gzip;q=0.6", true, false},
      {"*", false, false},
      {"*;q=0.5, gzip", true, false},
      {"br, deflate", false, false},
      {"gzip;q=0, identity;q=0.1", false, false},
      {"gzip;q=0", false, true},
      {"*;q=0", false, true},
      {"identity;q=0, gzip;q=0", false, true},
      // Weights are qvalues: "0" or "1" with up to three decimals. Anything
      // else makes the element malformed and it is ignored.
      {"gzip;q=1e-305, identity;q=0", false, true},
      {"gzip;q=nan", false, false},
      {"gzip;q=NaN, identity;q=0.5", false, false},
      {"gzip;q=1e0", false, false},
      {"gzip;q=.9", false, false},
      {"gzip;q=-0, identity;q=0", false, true},
      {"gzip;q=0.0001, identity;q=0", false, true},
      {"gzip;q=+1", false, false},
      {"gzip;q=1.001", false, false},
      {"gzip;q=1.", true, false},
      {"gzip;q=1.000", true, false},
      {"gzip;q=0.999, identity;q=0.998", true, false},
      {"gzip;q=inf", false, false},
      {"gzip;q=0x1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Accept-Encoding: " + c.accept_encoding);
    // The capture spans the whole loop, so each case is judged by how many lines it adds.
    size_t lines_before = log_.Lines().size();
    Response r = handler_({"GET", "", c.accept_encoding});
    // Even when no coding is acceptable the request succeeds: the answer is 200 with the plain
    // body, and the mismatch shows up only in the log.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kText);
    if (c.gzip) {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      EXPECT_EQ(testing::Gunzip(r.body), std::string(kSampleText));
    } else {
      EXPECT_EQ(r.Header("Content-Encoding"), "");
      EXPECT_EQ(r.body, kSampleText);
    }
    auto lines = log_.Lines();
    if (c.writer_error) {
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_EQ(lines.back(), writer_error + Quote(c.accept_encoding));
    } else {
      EXPECT_EQ(lines.size(), lines_before);
    }
  }
}

TEST_F(HandlerTest, NegotiatesTheFormat) {
  const std::string delimited = kProtoAccept + "delimited";
  struct Case {
    std::string accept;
    std::string_view content_type;
  } cases[] = {
      {"", kText},
      {"text/plain", kText},
      {"text/plain;version=0.0.4", kText},
      {"application/json", kText},
      {"*/*", kText},
      {delimited + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", kDelimited},
      {kProtoAccept + "text", kProtoText},
      {kProtoAccept + "compact-text", kCompact},
      {R"(application/vnd.google.protobuf; proto="io.prometheus.client.MetricFamily"; encoding="delimited")",
       kDelimited},
      {kProtoAccept + "json", kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", kText},
      {"text/plain;q=0.5, " + delimited + ";q=0.6", kDelimited},
      {"text/plain;q=0.6, " + delimited + ";q=0.5", kText},
      {delimited + ";q=0", kText},
      {"*/*, " + delimited, kDelimited},
      {"text/plain;version=1.0.0, " + delimited + ";q=0.2", kDelimited},
      // Weights that are not qvalues make the range malformed.
      {delimited + ";q=nan, text/plain;q=0.9", kText},
      {delimited + ";q=1e0, text/plain;q=0.9", kText},
      {delimited + ";q=.9, text/plain;q=0.5", kText},
      {delimited + ";q=-0", kText},
      {delimited + ";q=0.0001, text/plain;q=0.0005", kText},
      {"text/plain;q=1e-305, " + delimited + ";q=0.001", kDelimited},
      {delimited + ";q=0.001, text/plain;q=0", kDelimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Accept: " + c.accept);
    EXPECT_EQ(handler_({"GET", c.accept, ""}).Header("Content-Type"), c.content_type);
  }
}

// Each message is preceded by its length, so the loop reads until the parser fails. The parser
// sets clean_eof only if the input ended exactly between two messages; a truncated or corrupt
// message fails the test, and the messages read before it are still returned.
std::vector<pb::MetricFamily> DecodeDelimited(const std::string& body) {
  std::vector<pb::MetricFamily> out;
  google::protobuf::io::ArrayInputStream in(body.data(), static_cast<int>(body.size()));
  while (true) {
    pb::MetricFamily mf;
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in, &clean_eof)) {
      EXPECT_TRUE(clean_eof) << "trailing garbage in the delimited body";
      return out;
    }
    out.push_back(std::move(mf));
  }
}

// Splits a text body at the lines that begin a family.
std::vector<std::string> SplitAt(const std::string& body, const std::string& start) {
  // Looking for the newline together with start matches only at the beginning of a line, so an
  // indented "name: " inside a label does not split a family. With an empty start, every line
  // becomes a chunk.
  std::vector<std::string> chunks;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t next = body.find("\n" + start, pos);
    // The step past the newline leaves it with the earlier chunk. For "name: a\nx\nname: b\n" and
    // start "name: ", the match is at 9, so the first chunk is the 10 characters up to and
    // including that newline.
    next = next == std::string::npos ? body.size() : next + 1;
    chunks.push_back(body.substr(pos, next - pos));
    pos = next;
  }
  return chunks;
}

TEST_F(HandlerTest, ProtobufEncodingsDecodeToTheFamilies) {
  Response r = handler_({"GET", kProtoAccept + "delimited", "gzip"});
  ASSERT_EQ(r.Header("Content-Encoding"), "gzip");
  auto body = testing::Gunzip(r.body);
  ASSERT_TRUE(body);
  // The decoded families are checked field by field here and then serve as the reference for both
  // text encodings below.
  auto families = DecodeDelimited(*body);
  ASSERT_EQ(families.size(), 3u);

  // Indexes follow the sorted order, so drops is 0, level is 1 and requests is 2. metric(1) is the
  // series with reason "b", whose value of 2 cannot be mistaken for an unset field as the 0 of "a"
  // could.
  const auto& drops = families[0];
  EXPECT_EQ(drops.name(), "vorn_t_drops_total");
  EXPECT_EQ(drops.help(), "Drops.");
  EXPECT_EQ(drops.type(), pb::COUNTER);
  ASSERT_EQ(drops.metric_size(), 2);
  ASSERT_EQ(drops.metric(1).label_size(), 1);
  EXPECT_EQ(drops.metric(1).label(0).name(), "reason");
  EXPECT_EQ(drops.metric(1).label(0).value(), "b");
  EXPECT_EQ(drops.metric(1).counter().value(), 2);
  EXPECT_FALSE(drops.metric(1).has_gauge());

  const auto& level = families[1];
  EXPECT_EQ(level.name(), "vorn_t_level");
  EXPECT_EQ(level.type(), pb::GAUGE);
  ASSERT_EQ(level.metric_size(), 1);
  EXPECT_EQ(level.metric(0).gauge().value(), 1.5);
  EXPECT_FALSE(level.metric(0).has_counter());

  EXPECT_EQ(families[2].name(), "vorn_t_requests_total");
  EXPECT_EQ(families[2].metric(0).label_size(), 0);
  EXPECT_EQ(families[2].metric(0).counter().value(), 3);

  // The text encodings carry the same messages: one per family, multi-line
  // or one line each.
  for (const auto& [encoding, start] :
       std::vector<std::pair<std::string, std::string>>{{"text", "name: "}, {"compact-text", ""}}) {
    SCOPED_TRACE(encoding);
    Response t = handler_({"GET", kProtoAccept + encoding, ""});
    std::vector<std::string> chunks;
    if (start.empty()) {
      ASSERT_EQ(t.body.back(), '\n');
      chunks = SplitAt(t.body, "");
    } else {
      chunks = SplitAt(t.body, start);
    }
    // The counts must agree before the loop, since it indexes families by chunk number.
    ASSERT_EQ(chunks.size(), families.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      pb::MetricFamily mf;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(chunks[i], &mf)) << chunks[i];
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(mf, families[i])) << chunks[i];
    }
  }
}

TEST(HandlerErrorsTest, ServesWhatWasGatheredAndFailsOnlyWhenNothingWas) {
  LogCapture log;
  Error disk = Error::New("disk gone");
  // One family arrives along with the error, so the request still succeeds and is compressed as
  // asked. The error is only logged.
  ExpositionHandler partial(RegistryWith({{"vorn_t_up", "Up.", Type::kGauge, {{{}, 1}}}}, disk));
  Response r = partial({"GET", "", "gzip"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(testing::Gunzip(r.body), "# HELP vorn_t_up Up.\n# TYPE vorn_t_up gauge\nvorn_t_up 1\n");
  EXPECT_THAT(log.Lines(), ElementsAre("metrics: error gathering metrics: disk gone"));

  // With an error and no families the answer is a 500 in plain text. It ignores both the
  // negotiated protobuf format and the gzip request, so the message can be read as it stands.
  ExpositionHandler nothing(RegistryWith({}, disk));
  r = nothing({"GET", kProtoAccept + "delimited", "gzip"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\ndisk gone");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  // The same capture covers both handlers, so the second line belongs to this request.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines().back(), "metrics: error gathering metrics: disk gone");

  // Nothing gathered without an error is an empty exposition.
  ExpositionHandler empty(std::make_shared<Registry>());
  r = empty({"GET", "", ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST(HandlerErrorsTest, SkipsFamiliesThatCannotBeEncoded) {
  std::vector<FamilySnapshot> families = SampleFamilies();
  // The bad families sort on both sides of the good ones: "vorn-dashed" and "vorn_t_bad_label"
  // come before drops, "vorn_t_twice" after requests. Skipping one must therefore not end the
  // output early, and the log lists them in that same sorted order.
  families.push_back({"vorn-dashed", "Bad name.", Type::kGauge, {{{}, 1}}});
  families.push_back({"vorn_t_bad_label", "Bad label.", Type::kGauge, {{{{"bad-label", "x"}}, 1}}});
  families.push_back({"vorn_t_twice", "Label twice.", Type::kGauge, {{{{"a", "1"}, {"a", "2"}}, 1}}});
  ExpositionHandler handler(RegistryWith(families));
  for (const std::string& accept : {std::string(), kProtoAccept + "delimited"}) {
    SCOPED_TRACE("Accept: " + accept);
    // A new capture per format makes the three expected lines exact for each request.
    LogCapture log;
    Response r = handler({"GET", accept, ""});
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(log.Lines(),
                ElementsAre(R"(metrics: error encoding and sending metric family: "vorn-dashed" is not a valid metric name)",
                            R"(metrics: error encoding and sending metric family: "bad-label" is not a valid label name for metric "vorn_t_bad_label")",
                            R"(metrics: error encoding and sending metric family: duplicate label name "a" in a series of "vorn_t_twice")"));
    if (accept.empty()) {
      EXPECT_EQ(r.body, kSampleText);
    } else {
      auto decoded = DecodeDelimited(r.body);
      ASSERT_EQ(decoded.size(), 3u);
      EXPECT_EQ(decoded[2].name(), "vorn_t_requests_total");
    }
  }
}

// Holds every Collect until released; counts the collections that ended.
class GateCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {{"vorn_t_slow", "Slow.", {}}}; }
  Error Collect(std::vector<FamilySnapshot>& out) const override {
    // mu_ guards open_ and finished_. The wait releases it, so Open can get in while collections
    // are blocked, and once the gate is open later collections pass straight through.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    out.push_back({"vorn_t_slow", "Slow.", Type::kGauge, {{{}, 1}}});
    ++finished_;
    // Blocked collections and WaitFinished share one condition variable, so notify_all is needed;
    // notify_one could wake a thread whose condition does not hold yet.
    cv_.notify_all();
    return {};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if fewer than n collections ended within the timeout. A true result covers
  // Collect only; the request that called it may still be rendering.
  bool WaitFinished(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  mutable int finished_ = 0;
};

TEST(HandlerTimeoutTest, AnswersServiceUnavailableWhenTheBoundRunsOut) {
  auto registry = std::make_shared<Registry>();
  auto gate = std::make_shared<GateCollector>();
  ASSERT_FALSE(registry->Register(gate));

  ExpositionHandler quick(registry, {.timeout = 300ms});
  // The gate is closed, so only the bound can end this request. The 503 is sent uncompressed
  // although gzip was accepted.
  Response r = quick({"GET", "", "gzip"});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Exceeded configured timeout of 300ms.\n");
  EXPECT_EQ(r.Header("Content-Encoding"), "");

  // The default bound is 10 s, and the text says so.
  ExpositionHandler standard(registry);
  auto start = testing::Clock::now();
  r = standard({"GET", "", ""});
  auto took = testing::Clock::now() - start;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Exceeded configured timeout of 10s.\n");
  // The lower limit proves that the default bound was really waited for, which makes this test
  // take at least 10 s. The upper limit leaves room for a slow machine.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);

  // The abandoned work finishes in the background; a request that completes
  // in time gets the real answer.
  gate->Open();
  // Two, because the quick and the standard request each left one collection blocked at the gate.
  EXPECT_TRUE(gate->WaitFinished(2, 10s));
  r = quick({"GET", "", ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "# HELP vorn_t_slow Slow.\n# TYPE vorn_t_slow gauge\nvorn_t_slow 1\n");
}

TEST(StdLogAdapterTest, WritesValuesSeparatedByBlanks) {
  // An Error prints with its wrapping context, "read: boom", and a duration in units, so 60
  // seconds become "1m0s". The "metrics: " prefix comes from the adapter, not from the arguments.
  LogCapture log;
  StdLogAdapter{}.Println("error gathering metrics:", Error::Wrap("read", Error::New("boom")), 3, 2.5,
                          std::chrono::seconds(60), std::string("end"));
  EXPECT_THAT(log.Lines(), ElementsAre("metrics: error gathering metrics: read: boom 3 2.5 1m0s end"));
}

}  // namespace
}  // namespace vorn::metrics
