// The metrics endpoint's content negotiation: the format from Accept and
// the compression from Accept-Encoding, lists of values with parameters
// and weights.
//
// Input: up to three lines: an Accept header, an Accept-Encoding header,
// and a weight text W.
//
// Checked: both negotiations answer for any header; the encoding does not
// depend on the order of the list's elements; and W is taken as a weight
// exactly when it is an HTTP qvalue ("0" or "1", optionally with a point and
// up to three decimals, at most 1), with its value deciding between two
// offers of weight 0.5 whichever comes first.
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "metrics/handler.h"

namespace {

using namespace vorn::metrics;

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// The value of an HTTP qvalue in thousandths, or -1 when `w` is not one.
int QValue(std::string_view w) {
  if (w.empty() || (w[0] != '0' && w[0] != '1')) return -1;
  int whole = w[0] - '0';
  if (w.size() == 1) return whole * 1000;
  if (w[1] != '.' || w.size() > 5) return -1;
  int frac = 0;
  for (std::size_t i = 2; i < 5; ++i) {
    int d = 0;
    if (i < w.size()) {
      if (w[i] < '0' || w[i] > '9') return -1;
      d = w[i] - '0';
    }
    frac = frac * 10 + d;
  }
  if (whole == 1 && frac != 0) return -1;
  return whole * 1000 + frac;
}

void CheckEncodingOrder(std::string_view header) {
  auto items = SplitAll(header, ',');
  std::string reversed;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!reversed.empty() || it != items.rbegin()) reversed += ',';
    reversed += *it;
  }
  auto a = NegotiateEncoding(header);
  auto b = NegotiateEncoding(reversed);
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (a) FUZZ_CHECK(*a == *b);
}

void CheckWeight(std::string_view w) {
  // Only a weight that stays one parameter value of one element.
  if (w.find_first_of(",;\"") != std::string_view::npos) return;
  if (!w.empty() && (w.front() == ' ' || w.front() == '\t' || w.back() == ' ' || w.back() == '\t')) return;
  const int q = QValue(w);
  const std::string ws(w);

  auto enc = NegotiateEncoding("gzip;q=" + ws + ", identity;q=0.5");
  FUZZ_CHECK(enc.has_value());
  FUZZ_CHECK(*enc == (q > 500 ? Encoding::kGzip : Encoding::kIdentity));

  const std::string proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=" + ws;
  Format first = NegotiateFormat(proto + ", text/plain;q=0.5");
  Format second = NegotiateFormat("text/plain;q=0.5, " + proto);
  FUZZ_CHECK(first == (q >= 500 ? Format::kProtoDelimited : Format::kText));
  FUZZ_CHECK(second == (q > 500 ? Format::kProtoDelimited : Format::kText));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto lines = SplitAll(in, '\n');
  std::string_view accept = lines[0];
  std::string_view accept_encoding = lines.size() > 1 ? lines[1] : std::string_view();

  Format f = NegotiateFormat(accept);
  std::string_view type = ContentType(f);
  FUZZ_CHECK(type.ends_with("; escaping=underscores"));

  CheckEncodingOrder(accept_encoding);
  if (lines.size() > 2) CheckWeight(lines[2]);
  return 0;
}
