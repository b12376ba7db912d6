/*
 * Writes metric families as Prometheus text and tells beforehand whether a family can be written
 * that way. RenderText joins what AppendText produces for each family: header lines, then one line
 * per sample, with strings passing through AppendEscaped and numbers through AppendValue. The
 * writers validate nothing, so a bad name would go straight into the output unless CheckFamily has
 * been consulted first.
 */
#include <fmt/format.h>

#include <cmath>

#include "common/format.h"
#include "metrics/registry.h"

namespace vorn::metrics {

namespace {

// A raw newline would end the line early and a raw quote would end a label value. Help text stands
// unquoted, so `quote` is false there and its quotes pass through unchanged.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out.push_back(c);
  }
}

void AppendValue(std::string& out, double v) {
  // fmt would print these as "nan" and "inf", which is not how the format spells them.
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "+Inf" : "-Inf";
  else fmt::format_to(std::back_inserter(out), "{}", v);
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    default: return "untyped";
  }
}

}  // namespace

Error CheckFamily(const FamilySnapshot& f) {
  if (!ValidMetricName(f.name)) return Error::New(fmt::format("{} is not a valid metric name", Quote(f.name)));
  if (f.samples.empty()) return Error::New(fmt::format("family {} has no series", Quote(f.name)));
  for (const Sample& s : f.samples) {
    for (size_t i = 0; i < s.labels.size(); ++i) {
      const std::string& name = s.labels[i].name;
      if (!ValidLabelName(name))
        return Error::New(fmt::format("{} is not a valid label name for metric {}", Quote(name), Quote(f.name)));
      // Looks only at earlier labels, so each pair is compared once and unsorted labels are
      // handled too.
      for (size_t j = 0; j < i; ++j) {
        if (s.labels[j].name == name)
          return Error::New(fmt::format("duplicate label name {} in a series of {}", Quote(name), Quote(f.name)));
      }
    }
  }
  return {};
}

void AppendText(std::string& out, const FamilySnapshot& f) {
  // An empty help text drops the HELP line, while TYPE is written regardless.
  if (!f.help.empty()) {
    out += "# HELP ";
    out += f.name;
    out.push_back(' ');
    AppendEscaped(out, f.help, false);
    out.push_back('\n');
  }
  out += "# TYPE ";
  out += f.name;
  out.push_back(' ');
  out += TypeName(f.type);
  out.push_back('\n');
  for (const Sample& s : f.samples) {
    out += f.name;
    if (!s.labels.empty()) {
      out.push_back('{');
      for (size_t i = 0; i < s.labels.size(); ++i) {
        if (i) out.push_back(',');
        out += s.labels[i].name;
        out += "=\"";
        AppendEscaped(out, s.labels[i].value, true);
        out.push_back('"');
      }
      out.push_back('}');
    }
    out.push_back(' ');
    AppendValue(out, s.value);
    out.push_back('\n');
  }
}

std::string RenderText(const std::vector<FamilySnapshot>& families) {
  std::string out;
  for (const auto& f : families) AppendText(out, f);
  return out;
}

}  // namespace vorn::metrics
