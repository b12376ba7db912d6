// Command-line flags: text and boolean flags with defaults and help texts.
//
// Syntax: a flag is its name after one or two dashes, followed by "=value"
// in the same argument or by the value in the next one; a boolean flag may
// stand alone (true) or take "=value" (1, 0, t, f, true, false, also
// capitalised). Parsing stops at the first argument that is not a flag, or
// after "--"; the rest is left alone, except that an argument beginning
// with "-" after a word that stopped parsing is an error (it was meant as a
// flag and would be ignored). "-h" and "-help" ask for the usage listing.
// Not thread-safe; used once at start-up.
#pragma once

#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a flag; the returned pointer stays valid for the set's life.
  // `hide_default` keeps the default out of the usage listing (secrets).
  std::string* String(const std::string& name, std::string def, std::string help, bool hide_default = false);
  bool* Bool(const std::string& name, bool def, std::string help);
  // An unsigned decimal integer; the usage shows a default other than 0.
  std::uint64_t* Uint(const std::string& name, std::uint64_t def, std::string help);
  // A duration as ParseDuration reads it ("30s", "1m30s"), not negative.
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (without the program name). On kError, error() holds the
  // message ("flag provided but not defined: -x", ..., or
  // "vorn: flag \"--addr\" after the argument \"0\" would be ignored; ...").
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // Whether the last Parse set `name` from the command line.
  bool WasSet(const std::string& name) const;
  // Arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of vorn:" and every flag in alphabetical order with its kind,
  // help text and non-empty, non-false default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    bool is_bool = false;
    bool is_uint = false;
    bool is_duration = false;
    std::string help;
    std::string def_text;
    bool hide_default = false;
    bool was_set = false;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<std::uint64_t> u;
    std::unique_ptr<std::chrono::nanoseconds> d;
  };
  bool Set(Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

// Parses a boolean the way the command line spells it; false on failure.
bool ParseBool(const std::string& text, bool* out);

// The value of environment variable `name`, empty when it is not set: the
// default a flag takes from its variable.
std::string Env(const char* name);

}  // namespace vorn::app
