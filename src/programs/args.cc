/*
 * Splits argv into option values and positional arguments, and converts the values to numbers or
 * durations on request. Parse stores each value as text under the spec's full name, so an alias
 * and its long form share one entry and a later one overwrites an earlier one. The typed getters
 * read that text through Get, so a malformed number surfaces when its getter is called, not in
 * Parse.
 */
#include "programs/args.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/format.h"

namespace vorn::programs {

std::expected<Args, Error> Args::Parse(int argc, char** argv, int first, const std::vector<OptionSpec>& specs) {
  Args out;
  auto find = [&](std::string_view name, char alias) -> const OptionSpec* {
    for (const auto& s : specs) {
      if ((alias != 0 && s.alias == alias) || (alias == 0 && s.name == name)) return &s;
    }
    return nullptr;
  };
  bool only_positional = false;
  for (int i = first; i < argc; ++i) {
    std::string_view a = argv[i];
    // A lone "-" is too short to be an option and counts as positional.
    if (only_positional || a.size() < 2 || a[0] != '-') {
      out.positional_.emplace_back(a);
      continue;
    }
    if (a == "--") {
      only_positional = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    std::optional<std::string_view> inline_value;
    std::string shown(a);
    if (a.starts_with("--")) {
      std::string_view body = a.substr(2);
      std::size_t eq = body.find('=');
      if (eq != std::string_view::npos) {
        inline_value = body.substr(eq + 1);
        body = body.substr(0, eq);
      }
      shown = "--" + std::string(body);
      spec = find(body, 0);
    } else if (a.size() == 2) {
      spec = find({}, a[1]);
    }
    // Joined short forms such as "-n5" also end here, because an alias is looked up only when the
    // argument is exactly two characters long.
    if (spec == nullptr) return std::unexpected(Error::New(fmt::format("unknown option {}", shown)));
    std::string name = "--" + spec->name;
    if (spec->flag) {
      if (inline_value) return std::unexpected(Error::New(fmt::format("option {} takes no value", name)));
      out.values_[spec->name] = "true";
      continue;
    }
    if (inline_value) {
      out.values_[spec->name] = std::string(*inline_value);
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even one beginning with a dash, and
      // advances `i` so that it is not parsed again.
      out.values_[spec->name] = argv[++i];
    } else {
      return std::unexpected(Error::New(fmt::format("option {} needs a value", name)));
    }
  }
  return out;
}

std::optional<std::string> Args::Get(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::uint64_t, Error> Args::Uint(std::string_view name, std::uint64_t def) const {
  auto v = Get(name);
  if (!v) return def;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is rejected
  // only because `p` falls short of the end. Overflow is reported through `ec`.
  if (ec != std::errc() || p != v->data() + v->size() || v->empty()) {
    return std::unexpected(Error::New(fmt::format("--{}: invalid number {}", name, Quote(*v))));
  }
  return n;
}

std::expected<double, Error> Args::Double(std::string_view name, double def) const {
  auto v = Get(name);
  if (!v) return def;
  double d = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
  // from_chars accepts "inf" and "nan" as doubles, hence the finiteness test.
  if (ec != std::errc() || p != v->data() + v->size() || v->empty() || !std::isfinite(d) || d < 0) {
    return std::unexpected(Error::New(fmt::format("--{}: invalid number {}", name, Quote(*v))));
  }
  return d;
}

std::expected<std::chrono::nanoseconds, Error> Args::Duration(std::string_view name, std::chrono::nanoseconds def) const {
  auto v = Get(name);
  if (!v) return def;
  auto d = ParseDuration(*v);
  if (!d) return std::unexpected(Error::Wrap(fmt::format("--{}", name), d.error()));
  return d;
}

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  auto bad = [&] { return std::unexpected(Error::New(fmt::format("invalid duration {}", Quote(text)))); };
  if (text.empty()) return bad();
  double total = 0;
  std::string_view s = text;
  bool any = false;
  // Each round consumes one number and its unit: "1m30s" adds 1 * 60e9 and then 30 * 1e9, giving
  // 9e10 ns.
  while (!s.empty()) {
    double num = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), num);
    if (ec != std::errc() || !std::isfinite(num) || num < 0) return bad();
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    double unit = 0;
    // "ms" has to be tested before "m"; otherwise "250ms" would read as 250 minutes and then fail
    // on the leftover "s".
    if (s.empty()) {
      if (any) return bad();  // "1m30" is ambiguous
      unit = 1e9;
    } else if (s.starts_with("ms")) {
      unit = 1e6, s.remove_prefix(2);
    } else if (s.starts_with("us")) {
      unit = 1e3, s.remove_prefix(2);
    } else if (s.starts_with("ns")) {
      unit = 1, s.remove_prefix(2);
    } else if (s.starts_with("h")) {
      unit = 3600e9, s.remove_prefix(1);
    } else if (s.starts_with("m")) {
      unit = 60e9, s.remove_prefix(1);
    } else if (s.starts_with("s")) {
      unit = 1e9, s.remove_prefix(1);
    } else {
      return bad();
    }
    total += num * unit;
    any = true;
  }
  // The bound of 1e18 ns, about 31 years, lies below the int64 maximum of roughly 9.2e18, so the
  // rounding cannot overflow.
  if (total > 1e18) return bad();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(total)));
}

}  // namespace vorn::programs
