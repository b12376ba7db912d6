// Command-line parsing shared by vorn-cli and vorn-bench. Pure.
//
// Options are "--name value", "--name=value" or a one-letter alias "-n
// value"; flags take no value. Every other argument is positional, and
// after "--" every argument is.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorn::programs {

struct OptionSpec {
  std::string name;  // without dashes
  char alias = 0;    // one-letter alias, 0 for none
  bool flag = false; // takes no value
};

class Args {
 public:
  // Parses argv[first..argc). Errors: "unknown option -x", "option --x needs
  // a value", "option --x takes no value".
  static std::expected<Args, Error> Parse(int argc, char** argv, int first, const std::vector<OptionSpec>& specs);

  bool Has(std::string_view name) const { return values_.contains(std::string(name)); }
  // The last value given for `name`.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // Typed getters: the default when absent, an error naming the option
  // when malformed ("--count: invalid number \"x\"").
  std::expected<std::uint64_t, Error> Uint(std::string_view name, std::uint64_t def) const;
  std::expected<double, Error> Double(std::string_view name, double def) const;
  std::expected<std::chrono::nanoseconds, Error> Duration(std::string_view name, std::chrono::nanoseconds def) const;

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// "1.5s", "250ms", "1m30s", "2h", "10us", "0"; a bare number is seconds.
std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

}  // namespace vorn::programs
